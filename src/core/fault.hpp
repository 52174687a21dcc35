#pragma once

// A program fault: a state that callers never produce. Thrown with its source location; the
// command or task boundary catches it, logs it (core::log_panic) and answers an internal error.
// Uncaught, it ends the process through the panic hook (exit code 101).

#include <source_location>
#include <stdexcept>
#include <string>

namespace veltrom::core {

class ProgramFault : public std::logic_error {
 public:
  explicit ProgramFault(const std::string& message, std::source_location where = std::source_location::current())
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void fault(const std::string& message,
                               std::source_location where = std::source_location::current()) {
  throw ProgramFault(message, where);
}

}  // namespace veltrom::core
