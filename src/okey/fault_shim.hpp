#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrom::okey {

// A state that callers never produce: stops the operation with its fixed text.
[[noreturn]] inline void throw_fault(std::string_view text) {
  throw std::logic_error(std::string(text));
}

}  // namespace veltrom::okey
