/*
 * Supplies steps and two request builders for the extension, discovery and command operations. A
 * step reads one field by its key and puts a checked or default value in the body, or returns a
 * refusal with nothing written. The builders make the whole request themselves, because their
 * query string appears only when the caller gave text for it.
 */
#include "commands/server_extension_ops.hpp"

#include <string>
#include <utility>
#include <vector>

#include "json/map.hpp"
#include "ops/checks.hpp"
#include "ops/rows.hpp"
#include "ops/server_checks.hpp"
#include "text/percent_encoding.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands::server_steps {

using namespace ops::rows;

namespace detail {

Checked<void> run_discovery_tags(const Step& s, const Operation& op, RequestDraft& draft) {
  const auto* tags = op.find<std::vector<std::string>>(s.key);
  // Tags that were not given leave the key out, while a given list that normalises to nothing is
  // still written as an empty array.
  if (tags == nullptr) return {};
  json::Value list = json::Value::array();
  for (std::string& tag : ops::normalize_discovery_tags(*tags, static_cast<std::size_t>(s.high))) {
    list.push_back(json::Value(std::move(tag)));
  }
  json::put(draft.body(), s.target, std::move(list));
  return {};
}

Checked<void> run_extension_id(const Step& s, const Operation& op, RequestDraft& draft) {
  auto id = ops::validate_extension_id(op.get<std::string>(s.key));
  if (!id) return std::unexpected(std::move(id.error()));
  json::put(draft.body(), s.target, json::Value(std::move(*id)));
  return {};
}

Checked<void> run_copy_or(const Step& s, const Operation& op, RequestDraft& draft) {
  json::Value value = ops::field_json(op.field(s.key));
  // `s.fallback` is the `Absent` value that copy_or stored as an integer; with `Absent::null` a
  // missing field goes out as null instead of being left out.
  if (!op.given(s.key)) {
    switch (static_cast<Absent>(s.fallback)) {
      case Absent::null:
        value = json::Value(nullptr);
        break;
      case Absent::empty_object:
        value = json::Value::object();
        break;
      case Absent::empty_array:
        value = json::Value::array();
        break;
    }
  }
  json::put(draft.body(), s.target, std::move(value));
  return {};
}

Checked<void> run_password_or_null(const Step& s, const Operation& op, RequestDraft& draft) {
  const auto password = ops::trimmed_non_empty_ref(op.text(s.key));
  if (!password) {
    json::put(draft.body(), s.target, json::Value(nullptr));
    return {};
  }
  // The bytes are counted after trimming, so seven letters and a space are refused. Blank text
  // never gets here, as it was sent as null above.
  if (password->size() < 8 || password->size() > 72) return refuse("invalid password");
  json::put(draft.body(), s.target, json::Value(*password));
  return {};
}

Checked<void> run_command_name(const Step& s, const Operation& op, RequestDraft& draft) {
  auto name = ops::validate_command_name(op.get<std::string>(s.key));
  if (!name) return std::unexpected(std::move(name.error()));
  json::put(draft.body(), s.target, json::Value(std::move(*name)));
  return {};
}

}  // namespace detail

Checked<ops::OpRequest> build_manageable_extension_servers(const Operation& op, const ops::Frame&) {
  ops::OpRequest request{.method = ops::Method::Get, .path = "/extensions/servers"};
  const auto q = ops::trimmed_non_empty_ref(op.text("q"));
  if (!q) return request;
  // The limit applies to the trimmed text before sanitising, so characters that sanitising would
  // drop still count.
  if (q->size() > 100) return refuse("query too long");
  const std::string clean = ops::sanitize_search_text(*q);
  std::string joined;
  for (const std::string_view word : ops::split_words(clean)) {
    if (!joined.empty()) joined += "%20";
    joined += text::query_encode(word);
  }
  // Text with no words left after sanitising asks for the plain path; "foo bar" gives
  // ?q=foo%20bar.
  if (!joined.empty()) request.path += "?q=" + joined;
  return request;
}

Checked<ops::OpRequest> build_remove_extension(const Operation& op, const ops::Frame&) {
  auto server = ops::validate_positive_id(op.get<std::int64_t>("serverId"), "serverId");
  if (!server) return std::unexpected(std::move(server.error()));
  auto install = ops::validate_positive_id(op.get<std::int64_t>("installId"), "installId");
  if (!install) return std::unexpected(std::move(install.error()));
  std::string path = "/servers/" + std::to_string(*server) + "/extensions/" + std::to_string(*install);
  // Both ids are checked before this. A blank disposition counts as none, and "Retain" passes as
  // "retain" because it is lower-cased first.
  if (const auto disposition = ops::trimmed_non_empty_ref(op.text("disposition"))) {
    const std::string word = text::ascii_lower(*disposition);
    if (word != "retain" && word != "delete") return refuse("invalid disposition");
    path += "?disposition=" + word;
  }
  return ops::OpRequest{.method = ops::Method::Delete, .path = std::move(path)};
}

}  // namespace veltrom::commands::server_steps
