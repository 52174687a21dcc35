/*
 * Reads the expiry out of an access token and, when the token is no longer fresh, trades the
 * refresh token for a new one. Callers enter through ensure_access_token, which takes the held
 * token, waits for another caller's refresh, or sets refresh_in_flight in the shared SessionRecord
 * and sends the request itself. The answer goes to settle, which updates the record and, for a
 * remembered session, the credential store. The record is not locked during the request, so the
 * generation noted at the claim is compared again before the answer is written: a sign-in or
 * sign-out in between makes the two differ.
 */
#include "session/refresh.hpp"

#include <chrono>
#include <thread>

#include "core/logging.hpp"
#include "json/map.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "session/http/json_client.hpp"
#include "session/store.hpp"
#include "text/base64.hpp"

namespace veltrom::session {

using core::CommandError;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "veltrom_desktop_kesto_lib::session";
constexpr int kWaitSteps = 50;
// Fifty steps of 100 ms make one wait of about 5 seconds. ensure_access_token can go through two
// such waits, so a caller may be held for about 10 seconds before it gives up waiting.
constexpr auto kWaitStep = 100ms;
constexpr int kPersistAttempts = 3;
constexpr auto kPersistPause = 50ms;

// Null both for an absent key and for a value of another type, so a JSON null is handled like a
// missing member.
const json::Value* string_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

std::expected<std::string, CommandError> fail(std::string text) {
  return std::unexpected(CommandError::invalid_input(std::move(text)));
}

}  // namespace

std::optional<std::uint64_t> token_expiry(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  // Without a second dot, find gives npos and substr keeps the whole rest, so "a.b" and "a.b.c"
  // both yield "b".
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // base64url without padding; non-zero bits after the last full byte are refused.
  const auto size = text::base64_decoded_size(payload, text::Base64::url_unpadded);
  if (!size) return std::nullopt;
  const std::string bytes = text::base64_decode(payload, *size, text::Base64::url_unpadded);
  auto claims = json::parse(bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  json::to_map_form(*claims);  // of a repeated claim the last counts
  const json::Value* exp = claims->find("exp");
  // An exp that is negative, fractional or text counts as unreadable, and token_is_fresh then
  // takes the token as fresh.
  if (exp == nullptr || exp->kind() != json::Kind::unsigned_int) return std::nullopt;
  return exp->as_u64();
}

// With now 1000 and margin 60, an exp of 1060 leaves exactly 60 seconds and is not fresh, while
// 1061 is. The comparison with now must come before the unsigned subtraction: for an exp of 990
// the difference would wrap to a huge number and pass as fresh.
bool token_is_fresh(std::string_view token, std::uint64_t margin, std::uint64_t now) {
  auto exp = token_expiry(token);
  if (!exp) return true;
  // exp > now + margin, without overflow
  return *exp > now && *exp - now > margin;
}

bool token_is_fresh(std::string_view token, std::uint64_t margin) {
  return token_is_fresh(token, margin, SessionManager::system_now());
}

std::optional<std::string> fresh_access_token(SessionManager& sessions) {
  // The token is copied out under the lock and decoded after it, so the base64 and JSON work holds
  // up no other caller.
  auto token = sessions.locked([](const SessionRecord& r) { return r.access_token; });
  if (token && token_is_fresh(*token, kFreshnessMarginSeconds, sessions.now())) return token;
  return std::nullopt;
}

namespace {

// Steps after the request: what the answer does to the session. `start` is the generation the
// refresh began under; every write happens only while it still holds ("session ended" otherwise).
std::expected<std::string, CommandError> settle(SessionManager& sessions, std::uint64_t start, const std::string& sent,
                                                const std::expected<http::ApiResponse, CommandError>& answer) {
  // Tells whether the session changed since the claim. establish_session moves the generation on
  // but leaves refresh_in_flight as it was, so the flag is dropped here too; otherwise later
  // callers would wait for a refresh that is already over. It writes to the record and so must run
  // inside locked.
  auto ended = [&](SessionRecord& r) {
    if (r.generation == start) return false;
    r.refresh_in_flight = false;
    return true;
  };
  auto keep_for_retry = [&](SessionRecord& r) {
    if (ended(r)) return false;
    r.access_token.reset();
    r.refresh_token = sent;
    r.refresh_in_flight = false;
    r.state = AuthState::Expired;
    return true;
  };

  if (sessions.locked(ended)) return fail("session ended");

  // A missing answer, or a status such as 404, 429 or 500, is not taken as a verdict on the
  // refresh token, which is therefore kept. Only 401 and 403 count as a rejection; a status below
  // 400 goes on to the body.
  if (!answer || (answer->status >= 400 && answer->status != 401 && answer->status != 403)) {
    VLOG_WARN(kTarget, "refresh unavailable: keeping session for retry");
    if (!sessions.locked(keep_for_retry)) return fail("session ended");
    return fail("session refresh unavailable");
  }

  if (answer->status == 401 || answer->status == 403) {
    VLOG_WARN(kTarget, "refresh rejected: session cleared", core::field("status", answer->status));
    bool cleared = sessions.locked([&](SessionRecord& r) {
      if (ended(r)) return false;
      r.access_token.reset();
      r.refresh_token.reset();
      r.refresh_in_flight = false;
      r.state = AuthState::Expired;
      return true;
    });
    if (!cleared) return fail("session ended");
    // Forget the stored session only when it is still the one the service rejected.
    sessions.store_exclusive([&] {
      // A failed read or an empty store deletes nothing. Reading, comparing and deleting share one
      // store_exclusive block because establish_session stores its token under the same exclusion;
      // a new entry could otherwise slip in between the comparison and the delete.
      auto stored = load_stored_refresh_token(sessions.credentials());
      if (stored && *stored && **stored == sent) {
        (void)delete_stored_refresh_token(sessions.credentials());
        (void)remove_public_session_file();
      }
    });
    return fail("session expired");
  }

  VLOG_INFO(kTarget, "refresh ok", core::field("status", answer->status));
  const json::Value body = json::members_of(answer->body, {"accessToken", "refreshToken"}, json::Keep::strings);
  std::optional<std::string> access = access_token_member(body);
  if (!access) {
    if (!sessions.locked(keep_for_retry)) return fail("session ended");
    return std::unexpected(CommandError::internal("refresh missing accessToken"));
  }
  const json::Value* rotated = string_member(body, "refreshToken");
  std::string access_token = std::move(*access);
  // When the answer brings no new refresh token, the one just sent stays in use.
  std::string refresh_token = rotated ? rotated->as_string() : sent;

  // An empty result means the session ended; a held false means the tokens were taken over in
  // memory but are not to be stored.
  std::optional<bool> remember = sessions.locked([&](SessionRecord& r) -> std::optional<bool> {
    if (ended(r)) return std::nullopt;
    r.access_token = access_token;
    r.refresh_token = refresh_token;
    r.refresh_in_flight = false;
    r.state = AuthState::Authenticated;
    return r.remember_me;
  });
  if (!remember) return fail("session ended");

  if (*remember) {
    bool saved = false;
    bool ended_meanwhile = false;
    for (int attempt = 0; attempt < kPersistAttempts && !saved && !ended_meanwhile; ++attempt) {
      // Each attempt checks that the session is still this one: a sign-in or sign-out since the
      // answer owns the stored entry, and the rotated token must not overwrite or revive it.
      std::optional<std::expected<void, CommandError>> stored =
          sessions.store_exclusive([&]() -> std::optional<std::expected<void, CommandError>> {
            // Here locked is nested inside store_exclusive, as in establish_session and
            // clear_session; keep that order. The empty result ends the loop, whereas a store
            // error leads to another attempt.
            if (sessions.locked([&](const SessionRecord& r) { return r.generation != start; })) return std::nullopt;
            return store_refresh_token(sessions.credentials(), refresh_token);
          });
      if (!stored) {
        ended_meanwhile = true;
      } else if (*stored) {
        saved = true;
      } else {
        VLOG_WARN(kTarget, "refresh token save failed", core::field("attempt", attempt),
                  core::display("error", stored->error().text()));
        std::this_thread::sleep_for(kPersistPause);
      }
    }
    if (!saved && !ended_meanwhile)
      VLOG_ERROR(kTarget, "refresh token could not be persisted; next start will use lost-response recovery");
  }
  // A failed save does not fail the call: the record has already taken over both tokens, and only
  // the stored copy is behind.
  return access_token;
}

}  // namespace

// `sessions` is used by reference across suspensions, so it must outlive the task. What was read
// before a co_await may be out of date after it, which is why the record is looked at again after
// each sleep.
rt::Task<std::expected<std::string, CommandError>> ensure_access_token(SessionManager& sessions, bool force) {
  // 1. The held token while it is fresh.
  if (!force) {
    if (auto token = fresh_access_token(sessions)) co_return std::move(*token);
  }

  // 2. Let a running refresh finish.
  for (int step = 0; step < kWaitSteps; ++step) {
    if (!sessions.locked([](const SessionRecord& r) { return r.refresh_in_flight; })) break;
    co_await rt::sleep_for(kWaitStep);
    // A forced caller accepts no token here, not even a newly refreshed one; it only waits for its
    // turn and goes on to the claim.
    if (!force) {
      if (auto token = fresh_access_token(sessions)) co_return std::move(*token);
    }
  }

  // 3. Claim the refresh.
  enum class Claim { fresh, wait, expired, claimed };
  struct Outcome {
    Claim claim;
    std::string token;  // the fresh access token, or the refresh token to send
    std::uint64_t generation = 0;
  };
  const std::uint64_t now = sessions.now();
  Outcome outcome = sessions.locked([&](SessionRecord& r) -> Outcome {
    // The token is tested again under the lock, since another refresh may have ended after the
    // last look. Testing refresh_in_flight and setting it within this one block is what keeps two
    // callers from both claiming the refresh.
    if (!force && r.access_token && token_is_fresh(*r.access_token, kFreshnessMarginSeconds, now)) {
      return {Claim::fresh, *r.access_token};
    }
    if (r.refresh_in_flight) return {Claim::wait, {}};
    if (!r.refresh_token || r.refresh_token->empty()) {
      // With nothing to send, no claim is taken, so there is no flag to give back on this path.
      r.state = AuthState::Expired;
      return {Claim::expired, {}};
    }
    r.refresh_in_flight = true;
    r.state = AuthState::Refreshing;
    return {Claim::claimed, *r.refresh_token, r.generation};
  });

  switch (outcome.claim) {
    case Claim::fresh:
      co_return std::move(outcome.token);
    case Claim::expired:
      co_return fail("session expired");
    case Claim::wait: {
      // 4. Another caller refreshes: any held token ends the wait.
      for (int step = 0; step < kWaitSteps; ++step) {
        co_await rt::sleep_for(kWaitStep);
        // Token and flag are read under one lock, so they describe the same moment.
        struct Seen {
          std::optional<std::string> token;
          bool in_flight;
        };
        Seen seen = sessions.locked([](const SessionRecord& r) { return Seen{r.access_token, r.refresh_in_flight}; });
        if (seen.token) co_return std::move(*seen.token);
        if (!seen.in_flight) break;
      }
      auto token = sessions.locked([](const SessionRecord& r) { return r.access_token; });
      if (token) co_return std::move(*token);
      co_return fail("session expired");
    }
    case Claim::claimed:
      break;
  }

  // 5. The request, without the lock. Whatever happens, the claim is given back.
  const std::string sent = std::move(outcome.token);
  std::expected<http::ApiResponse, CommandError> answer;
  try {
    auto request =
        http::http_request_json(http::Method::Post, "/auth/refresh", json::map({{"refreshToken", sent}}), std::nullopt);
    answer = co_await std::move(request);
  } catch (...) {
    sessions.locked([&](SessionRecord& r) {
      if (r.generation == outcome.generation) r.refresh_in_flight = false;
    });
    throw;
  }
  co_return settle(sessions, outcome.generation, sent, answer);
}

}  // namespace veltrom::session
