#pragma once

// The steps of the server operations on emojis, stickers and soundboard sounds (rows in
// server_ops.cpp).

#include <string_view>

#include "ops/request.hpp"

namespace veltrom::commands::server_steps {

namespace detail {
ops::Checked<void> run_asset_url(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_emoji_name(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_emoji_url(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_unit_clamp(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
}  // namespace detail

// The link through validate_asset_url with `label` ("invalid <label> url", "<label> url must be
// https or /uploads/"), into the body.
constexpr ops::Step asset_url(std::string_view key, std::string_view label) {
  return ops::Step{.run = &detail::run_asset_url, .key = key, .target = key, .error = label};
}
// Trimmed, 2 to 32 bytes of ASCII letters, digits and "_", else "invalid emoji name".
constexpr ops::Step emoji_name(std::string_view key) {
  return ops::Step{.run = &detail::run_emoji_name, .key = key, .target = key};
}
// The emoji's link (label "emoji") into the body with `animated`: the flag when given, else
// whether the link names a GIF (is_gif_name).
constexpr ops::Step emoji_url(std::string_view key) {
  return ops::Step{.run = &detail::run_emoji_url, .key = key, .target = "animated"};
}
// A given number brought into 0 to 1, into the body as a floating-point number.
constexpr ops::Step unit_clamp(std::string_view key) {
  return ops::Step{.run = &detail::run_unit_clamp, .key = key, .target = key};
}

}  // namespace veltrom::commands::server_steps
