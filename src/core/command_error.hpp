#pragma once

// The error value of every command body. The page's call is rejected with `text()`:
//   InvalidInput       "invalid input: " + inner text
//   WindowUnavailable  "window unavailable"
//   Unsupported        "not supported on this platform: " + a constant text
//   Internal           "internal: " + inner text
// The inner text is carried unchanged (no quoting, trimming or length limit).

#include <string>
#include <string_view>
#include <utility>

namespace veltrom::core {

class CommandError {
 public:
  enum class Kind { InvalidInput, WindowUnavailable, Unsupported, Internal };

  static CommandError invalid_input(std::string text) { return CommandError(Kind::InvalidInput, std::move(text)); }
  static CommandError window_unavailable() { return CommandError(Kind::WindowUnavailable, {}); }
  // The text is a constant of the program, never built at run time.
  static CommandError unsupported(const char* constant_text) { return CommandError(Kind::Unsupported, constant_text); }
  static CommandError internal(std::string text) { return CommandError(Kind::Internal, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text (empty for WindowUnavailable).
  const std::string& inner() const { return inner_; }

  std::string text() const {
    switch (kind_) {
      case Kind::InvalidInput:
        return "invalid input: " + inner_;
      case Kind::WindowUnavailable:
        return "window unavailable";
      case Kind::Unsupported:
        return "not supported on this platform: " + inner_;
      case Kind::Internal:
        return "internal: " + inner_;
    }
    return inner_;
  }

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  std::string inner_;
};

}  // namespace veltrom::core
