#include "commands/notification_cmds.hpp"

#include "commands/fetch_command.hpp"
#include "ops/request.hpp"
#include "ops/rows.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;

// Both ids of the family, the one in the path and the list's `beforeId`, are refused with the
// same text.
constexpr std::string_view kInvalidId = "invalid notification id";

constexpr auto kNotificationOps = ops::make_table(
    ops::Tagging::member,
    {
        // "list" alone, in the array form too: its one field may be left off.
        op("list", {may_trail(opt(i64("beforeId")))})
            .get("/notifications?envelope=1{&beforeId}")
            .then({ops::steps::query_id("beforeId", "&beforeId", kInvalidId)}),
        op("unreadCount", {}).get("/notifications/unread-count"),
        op("markRead", {i64("id")}).patch("/notifications/{id}/read", BodyMode::none).ids({{"id", kInvalidId}}),
        op("markAllRead", {}).patch("/notifications/read-all", BodyMode::none),
        op("delete", {i64("id")}).del("/notifications/{id}").ids({{"id", kInvalidId}}),
        op("deleteAll", {}).del("/notifications"),
    });

const ops::TableRef kNotificationTable = kNotificationOps.ref();

}  // namespace

const ops::TableRef& notification_ops() { return kNotificationTable; }

void register_notification_commands(dispatch::CommandTable& table) {
  register_fetch_command(table, "notification_fetch", kNotificationTable, kNotificationFrame);
}

}  // namespace veltrom::commands
