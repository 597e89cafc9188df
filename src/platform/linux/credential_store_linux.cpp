// The credential store over the Secret Service (gnome-keyring, KWallet or any
// other keeper on the session bus), through libsecret.
#include <glib.h>
#include <libsecret/secret.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/credential_limits.h"
#include "platform/credential_store.h"

namespace quorinth::platform {
namespace {

// How long one request may take. The Secret Service may answer a request with
// a prompt (to unlock or create a keyring) and waits for the user; that wait
// has no end of its own, and in a session where nobody sees the prompt it
// would hold the caller for ever. Two minutes leave a person time to type a
// keyring password.
constexpr unsigned kAnswerLimitSeconds = 120;

// An entry is found by the attributes "service" and "username", the way the
// desktop keyring libraries store generic passwords; the schema name is not
// matched, so an entry that another tool wrote for the same service and user is
// the same entry.
SecretSchema MakeSchema() {
  SecretSchema schema{};
  schema.name = "org.freedesktop.Secret.Generic";
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

const SecretSchema& Schema() {
  static const SecretSchema schema = MakeSchema();
  return schema;
}

// The attributes of one entry; the table points into the strings it keeps.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("username"), account_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  [[nodiscard]] GHashTable* Table() const { return table_; }

 private:
  std::string service_;
  std::string account_;
  GHashTable* table_;
};

// Names travel as D-Bus strings, which must be UTF-8 without NUL bytes;
// libsecret would stop at a NUL, or refuse other bytes with a critical warning.
Status CheckNames(std::string_view service, std::string_view account) {
  for (std::string_view name : {service, account}) {
    if (name.find('\0') != std::string_view::npos ||
        g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) == FALSE) {
      return Fail("service and account names must be UTF-8 text without NUL characters");
    }
  }
  return {};
}

// One request to the Secret Service, run on a main context of its own the way
// libsecret's blocking calls do it, but with a deadline (kAnswerLimitSeconds).
// When it passes, the request is cancelled, which also dismisses an open
// prompt. A request cancelled during a prompt does not always finish, though
// (libsecret 0.20 can lose the result of a prompt that went away), so after a
// short grace the request is given up: its callback could only run on this
// context, which nobody runs again, and the little state it would write to
// stays allocated for it.
class Request {
 public:
  Request() : context_(g_main_context_new()), cancellable_(g_cancellable_new()), pending_(new Pending) {
    g_main_context_push_thread_default(context_);
  }
  ~Request() {
    g_main_context_pop_thread_default(context_);
    if (pending_ != nullptr) {
      if (pending_->result != nullptr) g_object_unref(pending_->result);
      delete pending_;
    }
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  [[nodiscard]] GCancellable* Cancellable() const { return cancellable_; }
  // The callback and its data, for the libsecret call.
  [[nodiscard]] static GAsyncReadyCallback Callback() { return &Request::OnReady; }
  [[nodiscard]] gpointer CallbackData() const { return pending_; }

  // Runs the context until the request has finished, cancelled or not, and
  // gives the result for the request's finish function; nullptr when the
  // request was given up (then Abandoned() is the error).
  GAsyncResult* Wait() {
    deadline_ = g_timeout_source_new_seconds(kAnswerLimitSeconds);
    g_source_set_callback(deadline_, &Request::OnDeadline, this, nullptr);
    g_source_attach(deadline_, context_);
    while (pending_->result == nullptr && !abandoned_) g_main_context_iteration(context_, TRUE);
    for (GSource* source : {deadline_, grace_}) {
      if (source == nullptr) continue;
      g_source_destroy(source);
      g_source_unref(source);
    }
    if (abandoned_) {
      pending_ = nullptr;
      return nullptr;
    }
    return pending_->result;
  }

  [[nodiscard]] static Error Abandoned() { return Error(TimeoutText()); }

  // The error of a failed request, and frees it.
  Error TakeError(GError* error) const {
    const bool late = timedOut_ && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) == TRUE;
    Error out = late ? Error(TimeoutText())
                     : Error(error != nullptr && error->message != nullptr ? error->message
                                                                           : "the Secret Service request failed");
    if (error != nullptr) g_error_free(error);
    return out;
  }

 private:
  // How long a cancelled request may take to finish before it is given up: a
  // round trip to dismiss the prompt.
  static constexpr unsigned kGraceSeconds = 5;

  struct Pending {
    GAsyncResult* result = nullptr;
  };

  static std::string TimeoutText() {
    return fmt::format("the Secret Service did not answer within {} seconds (is a keyring prompt waiting?)",
                       kAnswerLimitSeconds);
  }

  static void OnReady(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    static_cast<Pending*>(data)->result = static_cast<GAsyncResult*>(g_object_ref(result));
  }
  static gboolean OnDeadline(gpointer data) {
    auto* self = static_cast<Request*>(data);
    self->timedOut_ = true;
    self->grace_ = g_timeout_source_new_seconds(kGraceSeconds);
    g_source_set_callback(self->grace_, &Request::OnGraceOver, self, nullptr);
    g_source_attach(self->grace_, self->context_);
    g_cancellable_cancel(self->cancellable_);
    return G_SOURCE_REMOVE;
  }
  static gboolean OnGraceOver(gpointer data) {
    static_cast<Request*>(data)->abandoned_ = true;
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  Pending* pending_;
  GSource* deadline_ = nullptr;
  GSource* grace_ = nullptr;
  bool timedOut_ = false;
  bool abandoned_ = false;
};

}  // namespace

Status SetSecret(std::string_view service, std::string_view account, std::string_view secret) {
  if (auto limits = detail::CheckSetLimits(service, secret); !limits) return limits;
  if (auto names = CheckNames(service, account); !names) return names;
  const Attributes attributes(service, account);
  const std::string label = fmt::format("Password for '{}' on '{}'", account, service);
  // The value keeps its bytes in memory that libsecret wipes when it is freed.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  Request request;
  // Storing under the same attributes replaces the earlier item.
  secret_password_storev_binary(&Schema(), attributes.Table(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                request.Cancellable(), Request::Callback(), request.CallbackData());
  secret_value_unref(value);
  GAsyncResult* result = request.Wait();
  if (result == nullptr) return Fail(Request::Abandoned());
  GError* error = nullptr;
  if (secret_password_store_finish(result, &error) == FALSE) return Fail(request.TakeError(error));
  return {};
}

Result<std::string> GetSecret(std::string_view service, std::string_view account) {
  if (auto names = CheckNames(service, account); !names) return Fail(names.error());
  const Attributes attributes(service, account);
  Request request;
  secret_password_lookupv(&Schema(), attributes.Table(), request.Cancellable(), Request::Callback(),
                          request.CallbackData());
  GAsyncResult* result = request.Wait();
  if (result == nullptr) return Fail(Request::Abandoned());
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(result, &error);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return Fail(request.TakeError(error));
  }
  if (value == nullptr) return Fail(kSecretNotFound, std::string(kSecretNotFound.name));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  secret_value_unref(value);
  return secret;
}

Status DeleteSecret(std::string_view service, std::string_view account) {
  if (auto names = CheckNames(service, account); !names) return names;
  const Attributes attributes(service, account);
  Request request;
  secret_password_clearv(&Schema(), attributes.Table(), request.Cancellable(), Request::Callback(),
                         request.CallbackData());
  GAsyncResult* result = request.Wait();
  if (result == nullptr) return Fail(Request::Abandoned());
  GError* error = nullptr;
  // False without an error: nothing matched.
  if (secret_password_clear_finish(result, &error) == FALSE) {
    if (error != nullptr) return Fail(request.TakeError(error));
    return Fail(kSecretNotFound, std::string(kSecretNotFound.name));
  }
  return {};
}

}  // namespace quorinth::platform
