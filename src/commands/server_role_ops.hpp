#pragma once

// The steps and builders of the server operations on apps, automod, member events, auto roles,
// server events, modmail, roles, bans and the audit log (rows in server_ops.cpp).

#include <cstdint>
#include <string_view>

#include "ops/request.hpp"

namespace veltrom::commands::server_steps {

namespace detail {
ops::Checked<void> run_token(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_role_color(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_role_permissions(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_role_icon(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
}  // namespace detail

// The text as sent (not trimmed): 1 to 64 bytes of ASCII letters, digits, "-" and "_", else
// `error`; it fills the path placeholder of its key.
constexpr ops::Step token(std::string_view key, std::string_view error) {
  return ops::Step{.run = &detail::run_token, .key = key, .target = key, .error = error};
}
// A colour that is not blank goes through normalize_role_color ("invalid role color") into the
// body; none or blank adds nothing.
constexpr ops::Step role_color(std::string_view key) {
  return ops::Step{.run = &detail::run_role_color, .key = key, .target = key};
}
// A given list, even an empty one, goes through validate_role_permissions into the body.
constexpr ops::Step role_permissions(std::string_view key) {
  return ops::Step{.run = &detail::run_role_permissions, .key = key, .target = key};
}

// How a blank icon or emoji is sent.
enum class BlankIcon : std::uint8_t { omitted, null };

// `icon` (validate_asset_url with the label "role icon") and `unicodeEmoji` (trimmed, at most 4
// characters, else "invalid unicodeEmoji"): none adds nothing, blank adds nothing or null. When
// the operation has `clearIcon` and it is true, both are sent as null and neither is examined.
constexpr ops::Step role_icon(BlankIcon blank) {
  return ops::Step{.run = &detail::run_role_icon,
                   .key = "icon",
                   .target = "unicodeEmoji",
                   .fallback = blank == BlankIcon::null ? 1 : 0};
}

// GET /servers/{serverId}/audit-logs?limit=..[&before=..][&action=..].
ops::Checked<ops::OpRequest> build_audit_logs(const ops::Operation& op, const ops::Frame& frame);

}  // namespace veltrom::commands::server_steps
