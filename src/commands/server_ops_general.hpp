#pragma once

// The steps and builders of the server, channel, member, invite, tag, access, boost, billing,
// discovery, mention, join-request, follow, forum, event and onboarding operations of
// `server_fetch`: only what their table rows (server_ops.cpp) cannot say with the shared steps
// (ops/request.hpp, ops/steps.hpp).

#include <cstdint>
#include <string_view>

#include "ops/request.hpp"

namespace veltrom::commands::server_steps {

using ops::Checked;
using ops::Operation;
using ops::RequestDraft;
using ops::Step;

namespace detail {
Checked<void> run_exact_unless_blank(const Step&, const Operation&, RequestDraft&);
Checked<void> run_bounded_or_null(const Step&, const Operation&, RequestDraft&);
Checked<void> run_channel_type(const Step&, const Operation&, RequestDraft&);
Checked<void> run_parent_or_null(const Step&, const Operation&, RequestDraft&);
Checked<void> run_target_kind(const Step&, const Operation&, RequestDraft&);
Checked<void> run_overwrite_permissions(const Step&, const Operation&, RequestDraft&);
Checked<void> run_member_query(const Step&, const Operation&, RequestDraft&);
Checked<void> run_range_unless_zero(const Step&, const Operation&, RequestDraft&);
Checked<void> run_vanity_code(const Step&, const Operation&, RequestDraft&);
Checked<void> run_tag_code(const Step&, const Operation&, RequestDraft&);
Checked<void> run_thread_content(const Step&, const Operation&, RequestDraft&);
Checked<void> run_flag_query(const Step&, const Operation&, RequestDraft&);
Checked<void> run_status_query(const Step&, const Operation&, RequestDraft&);
}  // namespace detail

// Blank: left out; otherwise the text as sent must be exactly one of `words` (no trimming).
constexpr Step exact_unless_blank(std::string_view key, std::span<const std::string_view> words,
                                  std::string_view error) {
  return Step{.run = &detail::run_exact_unless_blank, .key = key, .target = key, .words = words, .error = error};
}
// At most `high` bytes as sent (else `error`); blank is sent as null, any other text as sent.
constexpr Step bounded_or_null(std::string_view key, std::int64_t high, std::string_view error) {
  return Step{.run = &detail::run_bounded_or_null, .key = key, .target = key, .high = high, .error = error};
}
// validate_channel_type: the trimmed type in the case it was sent in.
constexpr Step channel_type(std::string_view key) {
  return Step{.run = &detail::run_channel_type, .key = key, .target = key};
}
// 0 takes the channel out of its category (null); below 0: "invalid <key>".
constexpr Step parent_or_null(std::string_view key) {
  return Step{.run = &detail::run_parent_or_null, .key = key, .target = key};
}
// parse_target_kind into the path placeholder of its key.
constexpr Step target_kind(std::string_view key) {
  return Step{.run = &detail::run_target_kind, .key = key, .target = key};
}
// A permission overwrite list: at most 64 entries ("too many permissions"), each trimmed and 1 to
// 40 bytes of A-Z and "_" ("invalid permission"); order and repeats kept.
constexpr Step overwrite_permissions(std::string_view key) {
  return Step{.run = &detail::run_overwrite_permissions, .key = key, .target = key};
}
// The member search text: trimmed, its first 100 characters, not empty (else the error "query"),
// percent-encoded into the path placeholder of its key.
constexpr Step member_query(std::string_view key) {
  return Step{.run = &detail::run_member_query, .key = key, .target = key};
}
// 0 is left out; otherwise an integer from `low` to `high` (else `error`) into the body.
constexpr Step range_unless_zero(std::string_view key, std::int64_t low, std::int64_t high, std::string_view error) {
  return Step{
      .run = &detail::run_range_unless_zero, .key = key, .target = key, .low = low, .high = high, .error = error};
}
// The vanity code, always set: null when the flag field `clear_flag` is true, when the code is
// not given or when nothing is left of it after slugify_opt; otherwise 3 to 15 characters, else
// "invalid vanity code".
constexpr Step vanity_code(std::string_view key, std::string_view clear_flag) {
  return Step{.run = &detail::run_vanity_code, .key = key, .target = key, .other = clear_flag};
}
// A tag to look up: trimmed, ASCII lower-cased, only letters, digits and "-" kept, 3 to 15
// characters (else "invalid vanity code"), into the path placeholder of its key.
constexpr Step tag_code(std::string_view key) { return Step{.run = &detail::run_tag_code, .key = key, .target = key}; }
// A thread's first message: not blank and at most 2,000 bytes as sent (else "invalid thread
// content"), sent as it came.
constexpr Step thread_content(std::string_view key) {
  return Step{.run = &detail::run_thread_content, .key = key, .target = key};
}

// An optional flag as a query parameter: the placeholder `target` (written with its separator,
// "?archived") becomes "?archived=1" for true, "?archived=0" for false, and stays empty when the
// flag is not given.
constexpr Step flag_query(std::string_view key, std::string_view target) {
  return Step{.run = &detail::run_flag_query, .key = key, .target = target};
}
// An optional status filter as a query parameter ("&status" as for flag_query): at most 32 bytes
// of a-z and "_", the empty text included, else "invalid status"; not encoded.
constexpr Step status_query(std::string_view key, std::string_view target) {
  return Step{.run = &detail::run_status_query, .key = key, .target = target};
}

// The discovery directory's query (build_discovery_query).
Checked<ops::OpRequest> build_discovery_servers(const Operation& o, const ops::Frame&);

}  // namespace veltrom::commands::server_steps
