#include "text/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltrom::text {
namespace {

TEST(WebUrl, HostsInTheirTextForm) {
  struct Case {
    std::string url;
    std::optional<std::string> host;  // none: the URL does not parse
  };
  const Case cases[] = {
      {"https://BÜCHER.example/", "xn--bcher-kva.example"},
      {"https://0x7f.1/", "127.0.0.1"},
      {"https://2130706433/", "127.0.0.1"},
      {"https://256.1.1.1/", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://exa%20mple.com/", std::nullopt},
      {"https:example.com", "example.com"},
      {"https:\\\\example.com\\path", "example.com"},
      {"https://[::1]:8443/", "[::1]"},
      {std::string("https://[::1\0 x]/", 17), std::nullopt},  // an address ending at a NUL
      {std::string("foo://[::1\0]/", 13), std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_url(c.url);
    EXPECT_EQ(parsed ? parsed->host : std::nullopt, c.host) << c.url;
  }
  EXPECT_EQ(parse_web_url("http://127.0.0.1/oauth/./x/../done")->path, "/oauth/done");
  EXPECT_EQ(parse_web_url("http://127.0.0.1/oauth/%2E%2e/done?q")->path, "/done");
}

TEST(WebUrl, SchemePathAndQuery) {
  struct Case {
    std::string url;
    std::string scheme, path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"HTTPS://veltrom.com", "https", "/", std::nullopt},
      {"  https://veltrom.com/a/b?x=1&y=%20#frag \n", "https", "/a/b", "x=1&y=%20"},
      {"https://veltrom.com/a/../../b/./c/", "https", "/b/c/", std::nullopt},
      {"https://veltrom.com/a\\b?", "https", "/a/b", ""},
      {"http://127.0.0.1:4567/cb?code=x", "http", "/cb", "code=x"},
      {"ht\ttps://veltrom.com/p", "https", "/p", std::nullopt},  // tabs anywhere are dropped
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_url(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(parsed->scheme, c.scheme) << c.url;
    EXPECT_EQ(parsed->path, c.path) << c.url;
    EXPECT_EQ(parsed->query, c.query) << c.url;
  }
  for (const char* refused : {"", "1https://x/", "https//x", "https://", "https://x:65536/", "https://[::1/"}) {
    EXPECT_FALSE(parse_web_url(refused)) << refused;
  }
  auto mail = parse_web_url("mailto:a@b.c");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_EQ(mail->host, std::nullopt);
}

TEST(QueryValue, FirstMemberWithTheDecodedName) {
  struct Case {
    std::string query, key, value;
  };
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"a+b=x+y%21", "a b", "x y!"},
      {"%61=%C3%A7", "a", "\xC3\xA7"},
      {"a=%FF", "a", "\xEF\xBF\xBD"},  // not UTF-8: U+FFFD
      {"flag&b=2", "flag", ""},
      {"a=1", "b", ""},
      {"", "a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_value(c.query, c.key), c.value) << c.query;
}

}  // namespace
}  // namespace veltrom::text
