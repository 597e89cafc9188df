// The credential store against the real store of the platform: on Linux the
// Secret Service on the session bus (scripts/with-desktop starts a throw-away
// gnome-keyring), on Windows the Credential Manager.
#include "platform/credential_store.h"
#include "support/glib_sanitizer_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#ifdef _WIN32
#include "win_test_support.h"
#else
#include <gio/gio.h>
#endif

namespace quorinth::platform {
namespace {

// Why the store cannot be reached here, or empty when it can. On Linux only a
// Secret Service that already owns its bus name counts: asking the bus to start
// one would bring up a keyring that is locked and prompts on the display.
std::string StoreMissing() {
#ifdef _WIN32
  return {};
#else
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without an address GLib would launch a bus of its own that outlives us.
  if (address == nullptr || *address == '\0') return "no D-Bus session bus";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = fmt::format("no D-Bus session bus: {}", error->message);
    g_error_free(error);
    return why;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = fmt::format("cannot ask the session bus: {}", error->message);
    g_error_free(error);
    return why;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE ? std::string() : "no Secret Service on the session bus";
#endif
}

// A service name of this run's own, so that runs side by side, and entries
// left by a crashed run, never meet.
const std::string& RunService() {
  static const std::string name = [] {
    std::random_device random;
    return fmt::format("quorinth-test-{:08x}-{:x}", random(),
                       std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  return name;
}

enum class Op { kSet, kGet, kDelete };

struct Step {
  Op op = Op::kGet;
  std::string account = "default_user";
  // Set: what is written; Get: what is expected back when it succeeds.
  std::string secret;
  // The expected failure, whose text is the kind's own; none for success.
  const ErrorKind* fails = nullptr;
  // The service name's length in characters, 0 for the run's own name as it is.
  std::size_t serviceChars = 0;

  [[nodiscard]] Step Fails(const ErrorKind& kind) const {
    Step s = *this;
    s.fails = &kind;
    return s;
  }
  [[nodiscard]] Step OnServiceOf(std::size_t chars) const {
    Step s = *this;
    s.serviceChars = chars;
    return s;
  }
};

Step MakeStep(Op op, std::string_view account, std::string_view secret) {
  Step s;
  s.op = op;
  s.account = account;
  s.secret = secret;
  return s;
}
Step Set(std::string_view secret, std::string_view account = "default_user") {
  return MakeStep(Op::kSet, account, secret);
}
Step Get(std::string_view expected, std::string_view account = "default_user") {
  return MakeStep(Op::kGet, account, expected);
}
Step Missing(std::string_view account = "default_user") {
  return MakeStep(Op::kGet, account, "").Fails(kSecretNotFound);
}
Step Delete(std::string_view account = "default_user") {
  return MakeStep(Op::kDelete, account, "");
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string ServiceOf(const Step& step) {
  std::string service = RunService();
  if (step.serviceChars != 0) service.resize(step.serviceChars, 's');
  return service;
}

const std::string kLargest(kMaxSecretBytes, 'x');
const std::string kTooLarge(kMaxSecretBytes + 1, 'x');

const Case kCases[] = {
    {"RoundTrip", {Set("refresh-token-1"), Get("refresh-token-1")}},
    {"TextAndControlBytesSurvive", {Set("t\xC3\xB6ken\n\t\x01 end"), Get("t\xC3\xB6ken\n\t\x01 end")}},
    {"WriteReplaces", {Set("old"), Set("new"), Get("new"), Delete(), Missing()}},
    {"AccountsAreApart",
     {Set("for alice", "alice"), Set("for bob", "bob"), Get("for alice", "alice"), Delete("bob"),
      Get("for alice", "alice"), Missing("bob")}},
    {"GetMissing", {Missing()}},
    {"Delete", {Set("gone soon"), Delete(), Missing()}},
    {"DeleteMissing", {Delete().Fails(kSecretNotFound)}},
    {"EmptySecret", {Set(""), Get("")}},
    {"LargestSecret", {Set(kLargest), Get(kLargest)}},
    // A refused write leaves an earlier entry as it was.
    {"SecretTooBig", {Set("kept"), Set(kTooLarge).Fails(kSecretTooBig), Get("kept")}},
    {"LongestServiceName", {Set("long").OnServiceOf(511), Get("long").OnServiceOf(511), Delete().OnServiceOf(511)}},
    {"ServiceNameTooLong", {Set("never").Fails(kSecretTooBig).OnServiceOf(512), Missing().OnServiceOf(512)}},
};

// A write's outcome in the form of a read's, so that one check serves every step.
Result<std::string> AsResult(const Status& status) {
  if (!status) return Fail(status.error());
  return std::string();
}

class CredentialStoreTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (std::string why = StoreMissing(); !why.empty()) {
      GTEST_SKIP() << why << "; run under scripts/with-desktop";
    }
  }

  // Every entry a case may have written goes, whatever the case left.
  void TearDown() override {
    if (IsSkipped()) return;
    for (const Step& step : GetParam().steps) {
      if (step.op != Op::kSet) continue;
      if (Status gone = DeleteSecret(ServiceOf(step), step.account); !gone && !gone.error().Is(kSecretNotFound)) {
        ADD_FAILURE() << "could not remove a test entry: " << gone.error().Message();
      }
    }
  }
};

TEST_P(CredentialStoreTest, Behaves) {
  const Case& c = GetParam();
#ifdef _WIN32
  const bool longTarget = std::ranges::any_of(c.steps, [](const Step& step) {
    return step.op == Op::kSet && step.fails == nullptr && step.serviceChars > 200;
  });
  if (longTarget && testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine keeps each credential under a registry key named after its target, and registry key "
                    "names end at 255 characters (Windows allows targets of 32767)";
  }
#endif
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE(fmt::format("step {}", i + 1));
    const std::string service = ServiceOf(step);
    Result<std::string> got;
    switch (step.op) {
      case Op::kSet:
        got = AsResult(SetSecret(service, step.account, step.secret));
        break;
      case Op::kGet:
        got = GetSecret(service, step.account);
        break;
      case Op::kDelete:
        got = AsResult(DeleteSecret(service, step.account));
        break;
    }
    if (step.fails != nullptr) {
      ASSERT_FALSE(got.has_value()) << "succeeded, expected: " << step.fails->name;
      EXPECT_TRUE(got.error().Is(*step.fails)) << got.error().Message();
      EXPECT_EQ(got.error().Message(), step.fails->name);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      if (step.op == Op::kGet) {
        EXPECT_EQ(*got, step.secret);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Store, CredentialStoreTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace quorinth::platform
