/*
 * Breaks the build when the product name or identifier changes length.
 */
#include "core/identity.hpp"

static_assert(veltrom::core::kProductName.size() == 7);
static_assert(veltrom::core::kIdentifier.size() == 24);
