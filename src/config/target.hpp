#pragma once

#include <string_view>

namespace veltrom::config {

// The operating system, processor architecture and operating-system family this program was
// built for.
inline constexpr std::string_view kTargetOs = "linux";
inline constexpr std::string_view kTargetFamily = "unix";

#if defined(__x86_64__)
inline constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kTargetArch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kTargetArch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view kTargetArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kTargetArch = "riscv64";
#else
#error "unknown processor architecture"
#endif

// The desktop shell runtime and its major version, and the web view that shows the pages.
inline constexpr std::string_view kShellRuntime = "kesto2";
inline constexpr std::string_view kWebView = "webkitgtk";

}  // namespace veltrom::config
