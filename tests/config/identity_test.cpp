/*
 * Pins the product name, version and identifier to literals, so changing one means changing it
 * here.
 */
#include <gtest/gtest.h>

#include "config/identity.hpp"

TEST(Identity, ConstantsAgreeWithTheContext) {
  EXPECT_EQ(veltrom::config::kProductName, "Veltrom");
  EXPECT_EQ(veltrom::config::kVersion, "0.8.96-beta");
  EXPECT_EQ(veltrom::config::kIdentifier, "tr.veltrom.desktop.kesto");
}
