#include <gtest/gtest.h>

#include "core/command_error.hpp"

namespace veltrom::core {
namespace {

TEST(CommandError, TextsCarryTheKindPrefix) {
  struct Case {
    CommandError error;
    const char* text;
  };
  const Case cases[] = {
      {CommandError::invalid_input("invalid key"), "invalid input: invalid key"},
      {CommandError::invalid_input("oturum gerekli"), "invalid input: oturum gerekli"},
      {CommandError::window_unavailable(), "window unavailable"},
      {CommandError::unsupported("tray"), "not supported on this platform: tray"},
      {CommandError::internal("APPDATA missing"), "internal: APPDATA missing"},
      {CommandError::internal("hide failed: \"x\"\n  "), "internal: hide failed: \"x\"\n  "},
      {CommandError::internal(""), "internal: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(CommandError::internal("x").kind(), CommandError::Kind::Internal);
  EXPECT_EQ(CommandError::internal("x").inner(), "x");
}

}  // namespace
}  // namespace veltrom::core
