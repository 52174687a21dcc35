#include <gtest/gtest.h>

#include "platform/name_resolver.hpp"
#include "support/resolver_namespace.hpp"

int main(int argc, char** argv) {
  // As the programs do where they start: a link's close ends its lookups of servers' names.
  veltrom::platform::install_resolver_ending_lookups_on_close();
  ::testing::InitGoogleTest(&argc, argv);
  veltrom::test::enter_resolver_namespace(argc, argv);
  return RUN_ALL_TESTS();
}
