#include "commands/data_cmds.hpp"

#include <algorithm>
#include <string>

#include "commands/fetch_command.hpp"
#include "ops/checks.hpp"
#include "ops/request.hpp"
#include "ops/rows.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;

constexpr std::string_view kScopes[] = {"all", "weekly", "monthly"};

// The okey scope: exactly "all", "weekly" or "monthly" (no trimming, no case folding), else
// "invalid okey scope"; it fills the placeholder of its key.
Checked<void> run_scope(const Step& s, const Operation& o, RequestDraft& draft) {
  const std::string& scope = o.get<std::string>(s.key);
  if (std::find(std::begin(kScopes), std::end(kScopes), scope) == std::end(kScopes)) {
    return std::unexpected(ops::invalid("invalid okey scope"));
  }
  draft.set_path_value(s.key, scope);
  return {};
}
constexpr Step scope(std::string_view key) { return Step{.run = &run_scope, .key = key, .target = key}; }

constexpr ops::BodyMode kNoBody = ops::BodyMode::none;

// No operation sends a body, the two POSTs included.
constexpr auto kDataOps = ops::make_table(
    ops::Tagging::external_units,
    {
        op("friendsList", {}).get("/users/{ownId}/friends"),
        op("friendRequests", {}).get("/users/{ownId}/friend-requests"),
        op("friendOutgoingRequests", {}).get("/users/{ownId}/friend-requests/outgoing"),
        op("serversList", {}).get("/servers"),
        op("groupsList", {}).get("/groups"),
        op("authMe", {}).get("/auth/me"),
        op("acceptFriendRequest", {i64("id")})
            .post("/users/{ownId}/friend-requests/{id}/accept", kNoBody)
            .ids({{"id", "invalid request id"}}),
        op("declineFriendRequest", {i64("id")})
            .post("/users/{ownId}/friend-requests/{id}/decline", kNoBody)
            .ids({{"id", "invalid request id"}}),
        op("groupCallParticipants", {i64("group_id")})
            .get("/voice/group/{group_id}/participants")
            .ids({{"group_id", "invalid group id"}}),
        op("turnCredentials", {}).get("/voice/turn-credentials"),
        op("okeyLeaderboard", {str("scope")}).get("/okey/leaderboard?scope={scope}&limit=50").then({scope("scope")}),
        op("okeyMyStats", {str("scope")}).get("/okey/stats/me?scope={scope}").then({scope("scope")}),
    });

const ops::TableRef kDataTable = kDataOps.ref();

constexpr ops::FrameLog kDataLog{.target = kDataLogTarget,
                                 .answered = "data_fetch",
                                 .resent = "data_fetch retry after refresh",
                                 .dropped = "data_fetch: generation changed, result dropped"};

// The token first, then the signed-in user's id ("not authenticated" without one), then the
// checks; one resend after 401; every answer logged.
constexpr ops::FramePolicy kDataFrame{.own_user_id = true, .log = &kDataLog};

}  // namespace

const ops::TableRef& data_ops() { return kDataTable; }

void register_data_commands(dispatch::CommandTable& table) {
  register_fetch_command(table, "data_fetch", kDataTable, kDataFrame);
}

}  // namespace veltrom::commands
