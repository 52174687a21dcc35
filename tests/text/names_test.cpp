#include "text/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrom::text {
namespace {

TEST(ValidateName, ChecksTheTrimmedText) {
  std::string umlauts;
  for (int i = 0; i < 256; ++i) umlauts += "\xC3\xBC";
  struct Case {
    std::string input;
    std::string expected;  // the trimmed text, or the fault's text
  };
  const Case cases[] = {
      {"", "name must not be empty"},
      {" \t\u3000 ", "name must not be empty"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), "name exceeds 256 characters"},
      {umlauts, umlauts},
      {"\tname\n", "name"},
      {"a\nb", "name must not contain control characters"},
      {"a\x07"
       "b",
       "name must not contain control characters"},
      {"a\xC2\x85"
       "b",
       "name must not contain control characters"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {std::string(150, 'a') + "\x01" + std::string(149, 'b'), "name exceeds 256 characters"},
  };
  for (const auto& c : cases) {
    auto r = validate_name(c.input);
    EXPECT_EQ(r ? std::string(*r) : std::string(name_fault_text(r.error())), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace veltrom::text
