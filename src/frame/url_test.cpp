#include "frame/url.h"

#include <gtest/gtest.h>

namespace quork {
namespace {

TEST(URLTest, ParsesAndPrintsBack) {
  struct Case {
    std::string in, host, path, string;
  } cases[] = {
      {"https://api.tavernix.example", "api.tavernix.example", "", "https://api.tavernix.example"},
      {"HTTPS://API.Example:443/v1/", "API.Example:443", "/v1/", "https://API.Example:443/v1/"},
      {"http://127.0.0.1:8080/base%20dir?x=1#frag", "127.0.0.1:8080", "/base dir",
       "http://127.0.0.1:8080/base%20dir?x=1#frag"},
      {"http://[::1]:9/", "[::1]:9", "/", "http://[::1]:9/"},
      {"api.example.com", "", "api.example.com", "api.example.com"},
      {"//host/p", "host", "/p", "//host/p"},
      {"mailto:someone@example.com", "", "", "mailto:someone@example.com"},
      {"http://host/a b", "host", "/a b", "http://host/a%20b"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->String(), c.string);
  }
}

TEST(URLTest, PasswordsAreRedacted) {
  auto u = ParseURL("https://admin:s3cret@api.example/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Redacted(), "https://admin:xxxxx@api.example/");
  EXPECT_EQ(ParseURL("https://admin@api.example/")->Redacted(), "https://admin@api.example/");
}

// Texts about a URL, whether it parses or not, never show its password.
TEST(URLTest, PasswordsAreRedactedFromAnyText) {
  struct Case {
    std::string in, redacted, host;
  } cases[] = {
      {"http://admin:s3cret@127.0.0.1:9/v1?a=b", "http://admin:xxxxx@127.0.0.1:9/v1?a=b", "127.0.0.1:9"},
      {"http://admin:s3c@ret@host:port/x", "http://admin:xxxxx@host:port/x", "host:port"},  // does not parse
      {"HTTPS://admin:s3cret@h", "HTTPS://admin:xxxxx@h", "h"},
      {"//admin:s3cret@h/p", "//admin:xxxxx@h/p", "h"},
      {"http://admin@h/p", "http://admin@h/p", "h"},
      {"http://h/a:b@c", "http://h/a:b@c", "h"},
      {"http://h?x=//u:p@q", "http://h?x=//u:p@q", "h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactURLText(c.in), c.redacted) << c.in;
    EXPECT_EQ(URLHostText(c.in), c.host) << c.in;
  }
  auto bad = ParseURL("http://admin:s3cret@host:port/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(parse "http://admin:xxxxx@host:port/": invalid port ":port" after host)");
}

TEST(URLTest, Errors) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://host/%zz", R"(parse "http://host/%zz": invalid URL escape "%zz")"},
      {"http://host/%4", R"(parse "http://host/%4": invalid URL escape "%4")"},
      {"http://ho\x01st/", R"(parse "http://ho\x01st/": net/url: invalid control character in URL)"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().text(), c.error);
  }
}

}  // namespace
}  // namespace quork
