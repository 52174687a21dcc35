#pragma once

// The steps and builders of the server operations on the server profile, discovery settings,
// extensions, extension and bot commands and extension channels (rows in server_ops.cpp).

#include <cstdint>
#include <string_view>

#include "ops/request.hpp"

namespace veltrom::commands::server_steps {

namespace detail {
ops::Checked<void> run_discovery_tags(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_extension_id(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_copy_or(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_password_or_null(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
ops::Checked<void> run_command_name(const ops::Step&, const ops::Operation&, ops::RequestDraft&);
}  // namespace detail

// Given tags through normalize_discovery_tags with the limit 8 (possibly an empty list).
constexpr ops::Step discovery_tags(std::string_view key) {
  return ops::Step{.run = &detail::run_discovery_tags, .key = key, .target = key, .high = 8};
}
// validate_extension_id ("invalid extensionId"), the normalised id into the body.
constexpr ops::Step extension_id(std::string_view key) {
  return ops::Step{.run = &detail::run_extension_id, .key = key, .target = key};
}

// What a field that was not given is sent as.
enum class Absent : std::uint8_t { null, empty_object, empty_array };
// The field as given, or `absent`, into the body.
constexpr ops::Step copy_or(std::string_view key, Absent absent) {
  return ops::Step{
      .run = &detail::run_copy_or, .key = key, .target = key, .fallback = static_cast<std::int64_t>(absent)};
}
// The trimmed password of 8 to 72 bytes (else "invalid password"); none or blank is sent as null.
constexpr ops::Step password_or_null(std::string_view key) {
  return ops::Step{.run = &detail::run_password_or_null, .key = key, .target = key};
}
// validate_command_name ("invalid command name"): the name without its "/" into the body.
constexpr ops::Step command_name(std::string_view key) {
  return ops::Step{.run = &detail::run_command_name, .key = key, .target = key};
}

// GET /extensions/servers, with ?q= and the words of the search text joined by %20 when any.
ops::Checked<ops::OpRequest> build_manageable_extension_servers(const ops::Operation& op, const ops::Frame& frame);
// DELETE /servers/{serverId}/extensions/{installId}, with ?disposition=retain|delete when given.
ops::Checked<ops::OpRequest> build_remove_extension(const ops::Operation& op, const ops::Frame& frame);

}  // namespace veltrom::commands::server_steps
