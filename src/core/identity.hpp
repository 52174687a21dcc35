#pragma once

#include <string_view>

namespace veltrom::core {

// Identity of the application. Every module that names the product, its version or its
// identifier uses these.
inline constexpr std::string_view kProductName = "Veltrom";
inline constexpr std::string_view kVersion = "0.8.96-beta";
inline constexpr std::string_view kIdentifier = "tr.veltrom.desktop.kesto";

}  // namespace veltrom::core
