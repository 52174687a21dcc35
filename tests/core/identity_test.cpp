#include <gtest/gtest.h>

#include "core/identity.hpp"

TEST(Identity, ConstantsAgreeWithTheContext) {
  EXPECT_EQ(veltrom::core::kProductName, "Veltrom");
  EXPECT_EQ(veltrom::core::kVersion, "0.8.96-beta");
  EXPECT_EQ(veltrom::core::kIdentifier, "tr.veltrom.desktop.kesto");
}
