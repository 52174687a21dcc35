#pragma once

// The error value of every command body. The page's call is rejected with `text()`:
//   InvalidInput       "invalid input: " + inner text
//   WindowUnavailable  "window unavailable"
//   Unsupported        "not supported on this platform: " + a constant text
//   Internal           "internal: " + inner text
//   Plain              the inner text as it stands (the answers of the shell's plugin commands)
// The inner text is carried unchanged (no quoting, trimming or length limit). An error that
// reports an HTTP answer carries its status as a value, for callers that branch on it; the text
// does not depend on it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace veltrom::core {

class CommandError {
 public:
  enum class Kind { InvalidInput, WindowUnavailable, Unsupported, Internal, Plain };

  static CommandError invalid_input(std::string text) { return CommandError(Kind::InvalidInput, std::move(text)); }
  static CommandError window_unavailable() { return CommandError(Kind::WindowUnavailable, {}); }
  // The text is a constant of the program, never built at run time.
  static CommandError unsupported(const char* constant_text) { return CommandError(Kind::Unsupported, constant_text); }
  static CommandError internal(std::string text) { return CommandError(Kind::Internal, std::move(text)); }
  static CommandError plain(std::string text) { return CommandError(Kind::Plain, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text (empty for WindowUnavailable).
  const std::string& inner() const { return inner_; }

  // The HTTP status of the answer this error reports; 0 when it reports none.
  std::uint16_t http_status() const { return http_status_; }
  CommandError with_http_status(std::uint16_t status) && {
    http_status_ = status;
    return std::move(*this);
  }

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
      case Kind::Plain:
        return inner_;
    }
    return inner_;
  }

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  std::string inner_;
  std::uint16_t http_status_ = 0;
};

}  // namespace veltrom::core
