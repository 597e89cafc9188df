#include "core/url.h"

#include <gtest/gtest.h>

namespace quorinth {
namespace {

TEST(UrlTest, Parse) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;  // 0: parse fails
    const char* target;
  };
  const Case cases[] = {
      {"wss://signal.example.org/", "wss", "signal.example.org", 443, "/"},
      {"ws://127.0.0.1:8600/", "ws", "127.0.0.1", 8600, "/"},
      {"HTTPS://Example.org", "https", "example.org", 443, "/"},
      {"http://[::1]:81/a?b=c#frag", "http", "::1", 81, "/a?b=c"},
      {"http://host:0/", "", "", 0, ""},
      {"http://host:99999/", "", "", 0, ""},
      {"ftp://host/", "", "", 0, ""},
      {"http://user@host/", "", "", 0, ""},
      {"no-scheme", "", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    if (c.port == 0) {
      EXPECT_FALSE(url) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text << ": " << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
}

TEST(UrlTest, PlainTextOnlyToLoopback) {
  for (const char* ok :
       {"http://127.0.0.1:8600", "ws://127.3.4.5/", "ws://[::1]/", "ws://localhost/", "wss://example.org/"}) {
    EXPECT_TRUE(RequireSecureUnlessLoopback(*ParseUrl(ok))) << ok;
  }
  for (const char* bad : {"http://example.org", "ws://10.0.0.1/", "ws://128.0.0.1/", "ws://localhost.example.org/"}) {
    EXPECT_FALSE(RequireSecureUnlessLoopback(*ParseUrl(bad))) << bad;
  }
}

TEST(UrlTest, ParseQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* query;
    bool ok;
    Pairs pairs;
  };
  const Case cases[] = {
      {"code=abc&state=x%2By%2F%3D", true, {{"code", "abc"}, {"state", "x+y/="}}},
      {"a=b+c&&flag&a=2", true, {{"a", "b c"}, {"flag", ""}, {"a", "2"}}},
      {"", true, {}},
      {"state=%zz", false, {}},
      {"state=%4", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseQuery(c.query);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.query;
    if (c.ok) {
      EXPECT_EQ(*parsed, c.pairs) << c.query;
    }
  }
  EXPECT_EQ(QueryValue({{"a", "1"}, {"a", "2"}}, "a"), "1");
}

TEST(UrlTest, QueryEscapeRoundTrips) {
  const std::string value = "Ab9-_.~ +/=?&%\xc3\xa9";
  EXPECT_EQ(QueryEscape(value), "Ab9-_.~+%2B%2F%3D%3F%26%25%C3%A9");
  auto back = ParseQuery("v=" + QueryEscape(value));
  ASSERT_TRUE(back);
  EXPECT_EQ(QueryValue(*back, "v"), value);
}

}  // namespace
}  // namespace quorinth
