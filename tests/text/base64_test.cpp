// Strict base64 of both forms: which texts are accepted, the decoded size, and the bytes.

#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltrom::text {
namespace {

TEST(Base64, AcceptsOnlyTheStrictFormAndKnowsTheSizeBeforeDecoding) {
  constexpr Base64 kUrl = Base64::url_unpadded;
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused
    Base64 form = Base64::standard;
  };
  const Case cases[] = {
      {"", std::string()},
      {"aA==", std::string("h")},
      {"aGk=", std::string("hi")},
      {"aGVsbG8h", std::string("hello!")},
      {"+/8=", std::string("\xfb\xff")},
      {"AAAA", std::string(3, '\0')},
      {"aGk", std::nullopt},    // not whole groups
      {"aGk==", std::nullopt},  // surplus pad
      {"aA=", std::nullopt},    // short pad
      {"aA", std::nullopt},     // missing pad
      {"aGl=", std::nullopt},   // data bits after the last byte
      {"aB==", std::nullopt},
      {"a=Gk", std::nullopt},  // "=" inside
      {"====", std::nullopt},
      {"A===", std::nullopt},
      {"aGk=aGk=", std::nullopt},  // pad before the end
      {"-_8=", std::nullopt},      // URL-safe alphabet
      {"aG k", std::nullopt},
      {"aGk=\n", std::nullopt},
      {"", std::string(), kUrl},
      {"aA", std::string("h"), kUrl},
      {"aGk", std::string("hi"), kUrl},
      {"aGVsbG8h", std::string("hello!"), kUrl},
      {"-_8", std::string("\xfb\xff"), kUrl},
      {"a", std::nullopt, kUrl},  // a lone character carries no byte
      {"aGVsbG8hI", std::nullopt, kUrl},
      {"aB", std::nullopt, kUrl},  // data bits after the last byte
      {"aGl", std::nullopt, kUrl},
      {"aGk=", std::nullopt, kUrl},  // no padding in this form
      {"aA==", std::nullopt, kUrl},
      {"+/8", std::nullopt, kUrl},  // standard alphabet
      {"aG k", std::nullopt, kUrl},
  };
  for (const Case& c : cases) {
    const auto size = base64_decoded_size(c.text, c.form);
    ASSERT_EQ(size.has_value(), c.bytes.has_value()) << c.text;
    if (!size) continue;
    EXPECT_EQ(*size, c.bytes->size()) << c.text;
    EXPECT_EQ(base64_decode(c.text, *size, c.form), *c.bytes) << c.text;
    EXPECT_EQ(base64_encode(*c.bytes, c.form), c.text) << "the accepted form is the one written";
  }
}

TEST(Base64, EncodesEveryByteValueAndRemainder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string bytes = all.substr(all.size() - n);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    const auto size = base64_decoded_size(text);
    ASSERT_EQ(size, n) << text;
    EXPECT_EQ(base64_decode(text, *size), bytes) << n;

    const std::string url = base64_encode(bytes, Base64::url_unpadded);
    EXPECT_EQ(url.size(), (n * 4 + 2) / 3) << n;
    std::string standard_again = url;
    for (char& c : standard_again) c = c == '-' ? '+' : c == '_' ? '/' : c;
    EXPECT_TRUE(text.starts_with(standard_again)) << "the same digits in the other alphabet, " << n;
    const auto url_size = base64_decoded_size(url, Base64::url_unpadded);
    ASSERT_EQ(url_size, n) << url;
    EXPECT_EQ(base64_decode(url, *url_size, Base64::url_unpadded), bytes) << n;
  }
}

}  // namespace
}  // namespace veltrom::text
