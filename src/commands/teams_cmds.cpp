/*
 * Declares the team operations as a compile-time table and registers the command that runs them.
 * Most rows state their method, path template, id checks and body step, and the shared runner does
 * the rest. Only the room list has a builder of its own, because its optional filters have to be
 * joined into a query string.
 */
#include "commands/teams_cmds.hpp"

#include "commands/fetch_command.hpp"
#include "ops/request.hpp"
#include "ops/rows.hpp"
#include "text/percent_encoding.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;
using ops::steps::whole_body;

// The filters of the room list, in the order they are checked and written, with their limits.
struct RoomFilter {
  // Serves three times: as the argument's name, as the query parameter's name and as the start of
  // the "too long" text.
  std::string_view key;
  std::size_t limit;
};
constexpr RoomFilter kRoomFilters[] = {{"gameId", 80}, {"mode", 32}, {"region", 32}};

// GET /teams/rooms with the given filters as form-encoded pairs; no "?" without any.
Checked<OpRequest> build_rooms(const Operation& o, const ops::Frame&) {
  std::string query;
  for (const RoomFilter& f : kRoomFilters) {
    // The loop stops at the first bad filter, so when gameId and region are both too long, gameId
    // is the one reported.
    auto value = check_max_len(o.text(f.key), f.limit, f.key);
    if (!value) return std::unexpected(std::move(value.error()));
    // Two layers are open here: the outer one held an error, handled above, and the inner one is
    // empty for an absent or blank filter, which is skipped.
    if (!*value) continue;
    // Testing the query and not the loop position keeps the separator right when early filters are
    // missing: mode "a" and region "b" give mode=a&region=b.
    if (!query.empty()) query += '&';
    query += f.key;
    query += '=';
    query += text::form_query_encode(**value);
  }
  OpRequest r{.method = Method::Get, .path = "/teams/rooms"};
  if (!query.empty()) r.path += "?" + query;
  return r;
}

constexpr std::string_view kInvalidRoom = "invalid roomId";
// The argument is called `id` in every row that has one, so these texts tell the page whether a
// room or a session id was refused. The leave operation uses this one too.
constexpr std::string_view kInvalidSession = "invalid sessionId";

// Each {name} in a path template matches both an integer field of its row and an entry in ids;
// keep the three in step when a row changes.
constexpr auto kTeamsOps = ops::make_table(
    ops::Tagging::external,
    {
        op("catalog", {}).get("/teams/catalog"),
        op("me", {}).get("/teams/me"),
        op("rooms", {opt(str("gameId")), opt(str("mode")), opt(str("region"))}).build(&build_rooms),
        op("createRoom", {any("body")}).post("/teams/rooms", BodyMode::none).then({whole_body("body")}),
        op("joinCode", {any("body")}).post("/teams/rooms/join-code", BodyMode::none).then({whole_body("body")}),
        op("joinRoom", {i64("id"), any("body")})
            .post("/teams/rooms/{id}/join", BodyMode::none)
            .ids({{"id", kInvalidRoom}})
            .then({whole_body("body")}),
        op("queue", {any("body")}).post("/teams/queue", BodyMode::none).then({whole_body("body")}),
        op("queueRelax", {any("body")}).post("/teams/queue/relax", BodyMode::none).then({whole_body("body")}),
        op("queueCancel", {}).post("/teams/queue/cancel", BodyMode::none),
        op("messages", {i64("id")}).get("/teams/sessions/{id}/messages").ids({{"id", kInvalidSession}}),
        op("postMessage", {i64("id"), any("body")})
            .post("/teams/sessions/{id}/messages", BodyMode::none)
            .ids({{"id", kInvalidSession}})
            .then({whole_body("body")}),
        op("react", {i64("id"), i64("messageId"), any("body")})
            .post("/teams/sessions/{id}/messages/{messageId}/react", BodyMode::none)
            .ids({{"id", kInvalidSession}, {"messageId", {}}})
            .then({whole_body("body")}),
        op("kick", {i64("id"), any("body")})
            .post("/teams/sessions/{id}/kick", BodyMode::none)
            .ids({{"id", kInvalidSession}})
            .then({whole_body("body")}),
        op("end", {i64("id")}).post("/teams/sessions/{id}/end", BodyMode::none).ids({{"id", kInvalidSession}}),
        op("createGroup", {i64("id"), any("body")})
            .post("/teams/sessions/{id}/group", BodyMode::none)
            .ids({{"id", kInvalidSession}})
            .then({whole_body("body")}),
        op("leave", {i64("id")}).post("/teams/{id}/leave", BodyMode::none).ids({{"id", kInvalidSession}}),
    });

const ops::TableRef kTeamsTable = kTeamsOps.ref();

}  // namespace

const ops::TableRef& teams_ops() { return kTeamsTable; }

Checked<std::optional<std::string>> check_max_len(ops::OptText value, std::size_t limit, std::string_view key) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  // The limit is inclusive and counts bytes after trimming: with a limit of 32, 32 letters between
  // spaces pass and 33 are refused.
  if (trimmed.size() > limit) return std::unexpected(ops::invalid(std::string(key) + " too long"));
  // A copy, since the trimmed view points into the caller's text.
  return std::string(trimmed);
}

void register_teams_commands(dispatch::CommandTable& table) {
  register_fetch_command(table, "teams_fetch", kTeamsTable, kTeamsFrame);
}

}  // namespace veltrom::commands
