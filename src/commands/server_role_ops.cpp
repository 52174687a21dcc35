/*
 * Turns the arguments of server operations into request parts. Each step function reads the fields
 * its Step names from the Operation, checks them and writes into the shared RequestDraft, either a
 * path value or members of the JSON body. A value that fails its check is not written, and its
 * error is returned. The audit log builder uses no draft: it composes the whole path and query
 * itself.
 */
#include "commands/server_role_ops.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "json/map.hpp"
#include "ops/checks.hpp"
#include "ops/rows.hpp"
#include "ops/server_checks.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands::server_steps {

using namespace ops::rows;

namespace detail {

Checked<void> run_token(const Step& s, const Operation& op, RequestDraft& draft) {
  const std::string& text = op.get<std::string>(s.key);
  if (text.empty() || text.size() > 64 || !ops::is_code_chars(text)) return refuse(s.error);
  draft.set_path_value(s.target, text);
  return {};
}

Checked<void> run_role_color(const Step& s, const Operation& op, RequestDraft& draft) {
  const auto color = ops::trimmed_non_empty_ref(op.text(s.key));
  if (!color) return {};
  auto normal = ops::normalize_role_color(*color);
  if (!normal) return std::unexpected(std::move(normal.error()));
  json::put(draft.body(), s.target, json::Value(std::move(*normal)));
  return {};
}

Checked<void> run_role_permissions(const Step& s, const Operation& op, RequestDraft& draft) {
  const auto* list = op.find<std::vector<std::string>>(s.key);
  if (list == nullptr) return {};
  auto names = ops::validate_role_permissions(*list);
  if (!names) return std::unexpected(std::move(names.error()));
  json::Value array = json::Value::array();
  // Each name is moved out of the checked list, so the list is spent after this loop.
  for (std::string& name : *names) array.push_back(json::Value(std::move(name)));
  json::put(draft.body(), s.target, std::move(array));
  return {};
}

Checked<void> run_role_icon(const Step& s, const Operation& op, RequestDraft& draft) {
  json::Value& body = draft.body();
  const bool blank_null = s.fallback != 0;
  // An index that is not below field_count means the operation declares no clearIcon; the && then
  // keeps opt from being asked for an undeclared field.
  if (op.row().field_index("clearIcon") < op.row().field_count && op.opt<bool>("clearIcon").value_or(false)) {
    json::put(body, s.key, json::Value(nullptr));
    json::put(body, s.target, json::Value(nullptr));
    return {};
  }
  // Icon and emoji are handled independently, so both can end up in the body. A refused emoji
  // still fails the step after the icon was already written.
  if (const auto icon = op.text(s.key)) {
    if (text::is_blank(*icon)) {
      if (blank_null) json::put(body, s.key, json::Value(nullptr));
    } else {
      auto url = ops::validate_asset_url(*icon, "role icon");
      if (!url) return std::unexpected(std::move(url.error()));
      json::put(body, s.key, json::Value(std::move(*url)));
    }
  }
  if (const auto emoji = op.text(s.target)) {
    const std::string_view t = text::trim_white_space(*emoji);
    if (t.empty()) {
      if (blank_null) json::put(body, s.target, json::Value(nullptr));
    } else {
      // The bound counts characters, not bytes as in run_token, because a single emoji takes
      // several bytes in UTF-8.
      if (text::count_chars(t) > 4) return refuse("invalid unicodeEmoji");
      json::put(body, s.target, json::Value(t));
    }
  }
  return {};
}

}  // namespace detail

Checked<ops::OpRequest> build_audit_logs(const Operation& op, const ops::Frame&) {
  auto server = ops::validate_positive_id(op.get<std::int64_t>("serverId"), "serverId");
  if (!server) return std::unexpected(std::move(server.error()));
  // An out-of-range limit is clamped, not refused: none gives 20, 0 gives 1 and 500 gives 100.
  const std::int64_t limit = std::clamp<std::int64_t>(op.opt<std::uint32_t>("limit").value_or(20), 1, 100);
  std::string path = "/servers/" + std::to_string(*server) + "/audit-logs?limit=" + std::to_string(limit);
  if (const auto before = op.opt<std::int64_t>("before")) {
    auto checked = ops::validate_positive_id(*before, "before");
    if (!checked) return std::unexpected(std::move(checked.error()));
    path += "&before=" + std::to_string(*checked);
  }
  if (const auto action = ops::trimmed_non_empty_ref(op.text("action"))) {
    std::string upper = text::ascii_upper(*action);
    // The action is appended to the query without encoding, so this character check has to stay
    // ahead of the append.
    if (upper.size() > 64 || !ops::is_audit_action_chars(upper)) return refuse("invalid audit action");
    path += "&action=" + upper;
  }
  return ops::OpRequest{.method = ops::Method::Get, .path = std::move(path)};
}

}  // namespace veltrom::commands::server_steps
