#include "text/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>

namespace veltrom::text {
namespace {

TEST(Trim, RemovesWhiteSpaceOfEveryScriptAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \x0d", "x"},
      {"\u00a0x\u3000", "x"},  // no-break space, ideographic space
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is no white space
      {"   ", ""},
      {"", ""},
      {"a\u00a0b", "a\u00a0b"},
      {"\xff x", "\xff x"},  // a malformed byte is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
}

TEST(Characters, CountsAndCutsWholeCharacters) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("aç€😀"), 4u);
  EXPECT_EQ(take_chars("aç€😀", 2), "aç");
  EXPECT_EQ(take_chars("aç€😀", 9), "aç€😀");
  EXPECT_EQ(take_chars("€€", 0), "");
}

TEST(Characters, AlphanumericCoversLettersAndNumbersOfEveryScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'ç', U'ğ', U'ı', U'İ', U'ö', U'ş', U'ü', U'ж', U'字', U'٣', U'Ⅻ', U'½'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'-', U'_', U' ', U'!', U'/', U'€', U'\u0301'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
}

// The process's locale must not change a mapping: under a Turkish default locale "I" still
// lowers to "i" and "i" uppers to "I".
class CaseMapping : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    UErrorCode err = U_ZERO_ERROR;
    saved_ = uloc_getDefault();
    uloc_setDefault(GetParam(), &err);
    ASSERT_TRUE(U_SUCCESS(err));
  }
  void TearDown() override {
    UErrorCode err = U_ZERO_ERROR;
    uloc_setDefault(saved_.c_str(), &err);
  }
  std::string saved_;
};

TEST_P(CaseMapping, UsesTheRootLocale) {
  EXPECT_EQ(lower_full("İstanbul"), "i\u0307stanbul");
  EXPECT_EQ(lower_full("ISTANBUL"), "istanbul");
  EXPECT_EQ(lower_full("ΟΔΟΣ"), "οδος");  // final sigma at the end of the word
  EXPECT_EQ(lower_full("ΣΑΣ ΟΔΟΣ"), "σας οδος");
  EXPECT_EQ(upper_full("istanbul"), "ISTANBUL");
  EXPECT_EQ(upper_full("straße"), "STRASSE");
  EXPECT_EQ(upper_full("ſ"), "S");
  EXPECT_EQ(ascii_lower("İI"), "İi");
  EXPECT_EQ(ascii_upper("ıi"), "ıI");
}

INSTANTIATE_TEST_SUITE_P(Locales, CaseMapping, ::testing::Values("tr_TR", "en_US"));

}  // namespace
}  // namespace veltrom::text
