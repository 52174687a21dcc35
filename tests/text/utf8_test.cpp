#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace veltrom::text {
namespace {

TEST(Utf8Lossy, IllFormedSequencesBecomeOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB2", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB2"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC0\xAF", R + R},  // overlong lead bytes are never valid
      {"\xE2\x82", R},      // truncated at the end: one replacement
      {"\xE2\x82"
       "x",
       R + "x"},                            // truncated before another character
      {"\xED\xA0\x80", R + R + R},          // a surrogate: E D is followed by A0, outside 80-9F
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xF0\x9F\x8E", R},
      {"\x80\x80", R + R},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace veltrom::text
