/*
 * Describes the group chat requests as a constant table, and adds the checks that its name and
 * avatar fields need. Each row gives an operation its fields, HTTP method and path; rows that send
 * checked fields also list steps, which read a field from the operation and write it into the
 * request body. The shared fetch command is registered with this table and carries out the rows.
 */
#include "commands/group_cmds.hpp"

#include "commands/fetch_command.hpp"
#include "json/map.hpp"
#include "ops/request.hpp"
#include "ops/rows.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;

constexpr std::size_t kMaxAvatarBytes = 2048;

// The group name, when given, checked and sent trimmed.
Checked<void> run_group_name(const Step& s, const Operation& o, RequestDraft& draft) {
  // An absent name is skipped without an error, so one step serves both createGroup, where the
  // field is required, and updateGroup, where it is optional.
  const auto text = o.text(s.key);
  if (!text) return {};
  auto name = validate_group_name(*text);
  if (!name) return std::unexpected(std::move(name.error()));
  // The body gets the checked, trimmed view, not the text that came in.
  json::put(draft.body(), s.target, json::Value(*name));
  return {};
}
constexpr Step group_name(std::string_view key) { return Step{.run = &run_group_name, .key = key, .target = key}; }

// The avatar as sent, at most 2,048 bytes ("avatar too long"). A new group leaves a blank one out;
// a change sends any given text, the empty one too.
Checked<void> put_avatar(std::string_view key, std::string_view avatar, RequestDraft& draft) {
  // The limit is in bytes: 2,048 pass, 2,049 are refused. Both avatar steps end here, so a new
  // group and a change share it.
  if (avatar.size() > kMaxAvatarBytes) return std::unexpected(ops::invalid("avatar too long"));
  json::put(draft.body(), key, json::Value(avatar));
  return {};
}
Checked<void> run_new_avatar(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto avatar = ops::non_empty_trimmed_opt(o.text(s.key));
  if (!avatar) return {};
  return put_avatar(s.target, *avatar, draft);
}
Checked<void> run_changed_avatar(const Step& s, const Operation& o, RequestDraft& draft) {
  // Only an absent field is skipped. An empty text goes on to the body, so a change can tell
  // "leave the avatar alone" from "send an empty one".
  const auto avatar = o.text(s.key);
  if (!avatar) return {};
  return put_avatar(s.target, *avatar, draft);
}
constexpr Step new_avatar(std::string_view key) { return Step{.run = &run_new_avatar, .key = key, .target = key}; }
constexpr Step changed_avatar(std::string_view key) {
  return Step{.run = &run_changed_avatar, .key = key, .target = key};
}

// Names tie each row together: a placeholder in a path, such as {groupId}, and the key handed to a
// step, such as "name", repeat a field declared in the same row. Renaming a field means changing
// them all.
constexpr auto kGroupOps = ops::make_table(
    ops::Tagging::external,
    {
        op("listGroups", {}).get("/groups"),
        op("getGroup", {i64("groupId")}).get("/groups/{groupId}"),
        op("createGroup", {str("name"), i64s("memberIds"), opt(str("avatar"))})
            .post("/groups", BodyMode::object)
            .then({group_name("name"), ops::steps::id_list("memberIds", 50, "memberId", "invalid memberIds", 1),
                   new_avatar("avatar")}),
        op("updateGroup", {i64("groupId"), opt(str("name")), opt(str("avatar"))})
            .put("/groups/{groupId}", BodyMode::object)
            .then({group_name("name"), changed_avatar("avatar")}),
        op("addMember", {i64("groupId"), i64("memberId")})
            .post("/groups/{groupId}/members/{memberId}", BodyMode::empty_object),
        op("removeMember", {i64("groupId"), i64("memberId")}).del("/groups/{groupId}/members/{memberId}"),
        op("leaveGroup", {i64("groupId")}).post("/groups/{groupId}/leave", BodyMode::empty_object),
        op("deleteGroup", {i64("groupId")}).del("/groups/{groupId}"),
    });

const ops::TableRef kGroupTable = kGroupOps.ref();

}  // namespace

const ops::TableRef& group_ops() { return kGroupTable; }

Checked<std::string_view> validate_group_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  // The length is taken after trimming and in bytes, not characters: 50 two-byte letters make 100
  // bytes and pass, 51 make 102 and are refused. A name of white space alone is refused as empty.
  if (trimmed.empty() || trimmed.size() > 100) return std::unexpected(ops::invalid("invalid group name"));
  return trimmed;
}

void register_group_commands(dispatch::CommandTable& table) {
  register_fetch_command(table, "group_fetch", kGroupTable, kGroupFrame);
}

}  // namespace veltrom::commands
