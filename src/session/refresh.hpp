#pragma once

// The one road by which a signed-in command obtains an access token: the held token while it has
// more than 60 seconds to live, else a refresh (POST /auth/refresh), one at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "runtime/task.hpp"
#include "session/session_manager.hpp"

namespace veltrom::session {

inline constexpr std::uint64_t kFreshnessMarginSeconds = 60;

// The `exp` claim of a JWT, when its middle segment decodes (base64url, trailing "=" removed) to
// a JSON object whose `exp` is a non-negative integer.
std::optional<std::uint64_t> token_expiry(std::string_view token);

// True when the token's expiry lies more than `margin` seconds after `now`, and also when its
// expiry cannot be read (the service's 401 then leads to a forced refresh).
bool token_is_fresh(std::string_view token, std::uint64_t margin, std::uint64_t now);
bool token_is_fresh(std::string_view token, std::uint64_t margin);

// A copy of the held access token when it is fresh with the 60-second margin.
std::optional<std::string> fresh_access_token(SessionManager& sessions);

// The access token, refreshing it when it is not fresh or when `force` is set. Failures:
// InvalidInput "session expired", "session ended", "session refresh unavailable"; Internal
// "refresh missing accessToken".
rt::Task<std::expected<std::string, core::CommandError>> ensure_access_token(SessionManager& sessions, bool force);

}  // namespace veltrom::session
