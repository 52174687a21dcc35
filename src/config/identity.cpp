/*
 * Stops the build when either identity text changes length.
 */
#include "config/identity.hpp"

static_assert(veltrom::config::kProductName.size() == 7);
static_assert(veltrom::config::kIdentifier.size() == 24);
