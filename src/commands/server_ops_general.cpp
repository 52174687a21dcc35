/*
 * Checks single fields of a server operation and writes the accepted value either into the JSON
 * body or into a path placeholder of the request draft. The run functions are the code behind the
 * steps declared in the header: each reads the field named by `s.key`, tests it, and stores the
 * result under `s.target`. An empty success lets the request go on, even where a field was left
 * out, while a refusal carries the error. The discovery builder works without a draft and returns
 * a whole GET request.
 */
#include "commands/server_ops_general.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/map.hpp"
#include "ops/rows.hpp"
#include "ops/server_checks.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands::server_steps {

namespace {

using namespace ops::rows;

using Refusal = std::unexpected<core::CommandError>;

// Moves the error out of a failed check so that a function with another result type can return it.
// Call it only after testing that `failed` holds an error; its error is moved from afterwards.
template <class T>
Refusal pass_on(Checked<T>& failed) {
  return Refusal(std::move(failed.error()));
}

bool is_one_of(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// 1 to 40 bytes of A to Z and "_".
bool is_overwrite_permission(std::string_view name) {
  return !name.empty() && name.size() <= 40 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// Counts bytes. Both callers test the code after slug filtering, so dropped characters do not
// count towards the 3.
bool is_vanity_length(std::string_view code) { return code.size() >= 3 && code.size() <= 15; }

}  // namespace

namespace detail {

Checked<void> run_exact_unless_blank(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  if (!text || text::is_blank(*text)) return {};
  if (!is_one_of(s.words, *text)) return refuse(s.error);
  json::put(draft.body(), s.target, json::Value(*text));
  return {};
}

Checked<void> run_bounded_or_null(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  if (!text) return {};
  // The size test comes before the blank test, so a run of spaces longer than `high` is refused,
  // not sent as null. The cast would turn a negative `high` into a huge limit.
  if (text->size() > static_cast<std::uint64_t>(s.high)) return refuse(s.error);
  json::put(draft.body(), s.target, text::is_blank(*text) ? json::Value(nullptr) : json::Value(*text));
  return {};
}

Checked<void> run_channel_type(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  if (!text) return {};
  auto type = ops::validate_channel_type(*text);
  if (!type) return pass_on(type);
  json::put(draft.body(), s.target, json::Value(*type));
  return {};
}

Checked<void> run_parent_or_null(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto parent = o.opt<std::int64_t>(s.key);
  if (!parent) return {};
  // Zero must be caught before the positive-id check, because here it is a valid request for null.
  // A field that is not given leaves the key out of the body instead.
  if (*parent == 0) {
    json::put(draft.body(), s.target, json::Value(nullptr));
    return {};
  }
  auto id = ops::validate_positive_id(*parent, s.key);
  if (!id) return pass_on(id);
  json::put(draft.body(), s.target, json::Value(*id));
  return {};
}

Checked<void> run_target_kind(const Step& s, const Operation& o, RequestDraft& draft) {
  auto kind = ops::parse_target_kind(o.get<std::string>(s.key));
  if (!kind) return pass_on(kind);
  draft.set_path_value(s.target, std::string(*kind));
  return {};
}

Checked<void> run_overwrite_permissions(const Step& s, const Operation& o, RequestDraft& draft) {
  constexpr std::size_t kMaxEntries = 64;
  const auto& entries = o.get<std::vector<std::string>>(s.key);
  if (entries.size() > kMaxEntries) return refuse("too many permissions");
  json::Value list = json::Value::array();
  list.as_array().reserve(entries.size());
  for (const std::string& entry : entries) {
    const std::string_view name = text::trim_white_space(entry);
    if (!is_overwrite_permission(name)) return refuse("invalid permission");
    list.push_back(json::Value(name));
  }
  // Reached only when every entry passed, so a refused entry leaves the body unchanged. An empty
  // list is sent as an empty array.
  json::put(draft.body(), s.target, std::move(list));
  return {};
}

Checked<void> run_member_query(const Step& s, const Operation& o, RequestDraft& draft) {
  constexpr std::size_t kMaxChars = 100;
  // Cut first, encode after: the encoded query may be longer than 100 characters.
  const std::string_view query = text::take_chars(text::trim_white_space(o.get<std::string>(s.key)), kMaxChars);
  // Tested after trimming, so a query of white space alone is refused too.
  if (query.empty()) return refuse("query");
  draft.set_path_value(s.target, ops::query_encode(query));
  return {};
}

Checked<void> run_range_unless_zero(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto n = o.opt<std::int64_t>(s.key);
  if (!n || *n == 0) return {};
  if (*n < s.low || *n > s.high) return refuse(s.error);
  json::put(draft.body(), s.target, json::Value(*n));
  return {};
}

Checked<void> run_vanity_code(const Step& s, const Operation& o, RequestDraft& draft) {
  std::optional<std::string> code;
  // A missing flag and false both differ from true, so only an explicit true skips the code. The
  // code is then not read at all, and a bad one causes no refusal.
  if (o.opt<bool>(s.other) != true) code = ops::slugify_opt(o.text(s.key));
  if (!code || code->empty()) {
    json::put(draft.body(), s.target, json::Value(nullptr));
    return {};
  }
  if (!is_vanity_length(*code)) return refuse("invalid vanity code");
  json::put(draft.body(), s.target, json::Value(std::move(*code)));
  return {};
}

Checked<void> run_tag_code(const Step& s, const Operation& o, RequestDraft& draft) {
  std::string code = ops::keep_slug_chars(text::ascii_lower(text::trim_white_space(o.get<std::string>(s.key))));
  // The length is that of what is left: " My-Tag! " becomes "my-tag" and passes with 6, while
  // "a!b" becomes "ab" and is refused. Unlike the vanity code, an empty result is an error, not
  // null.
  if (!is_vanity_length(code)) return refuse("invalid vanity code");
  draft.set_path_value(s.target, std::move(code));
  return {};
}

Checked<void> run_thread_content(const Step& s, const Operation& o, RequestDraft& draft) {
  constexpr std::size_t kMaxBytes = 2000;
  const std::string& content = o.get<std::string>(s.key);
  if (text::is_blank(content) || content.size() > kMaxBytes) return refuse("invalid thread content");
  json::put(draft.body(), s.target, json::Value(content));
  return {};
}

Checked<void> run_flag_query(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto flag = o.opt<bool>(s.key);
  // The placeholder is set even without a flag, to empty text, so the path gets no parameter.
  draft.set_path_value(s.target, flag ? std::string(s.target) + (*flag ? "=1" : "=0") : std::string());
  return {};
}

Checked<void> run_status_query(const Step& s, const Operation& o, RequestDraft& draft) {
  constexpr std::size_t kMaxBytes = 32;
  const auto status = o.text(s.key);
  // The character check is what lets the value go into the path unencoded. Empty text passes and
  // gives "&status=", whereas a missing status gives nothing.
  if (status && (status->size() > kMaxBytes || !ops::is_status_chars(*status))) return refuse("invalid status");
  draft.set_path_value(s.target, status ? std::string(s.target) + "=" + std::string(*status) : std::string());
  return {};
}

}  // namespace detail

Checked<OpRequest> build_discovery_servers(const Operation& o, const ops::Frame&) {
  // Only the page and the verified flag get defaults: 24 entries from offset 0, not limited to
  // verified servers. The other filters stay unset when not given.
  const ops::DiscoveryQuery query{
      .limit = o.opt<std::uint32_t>("limit").value_or(24),
      .offset = o.opt<std::uint32_t>("offset").value_or(0),
      .q = o.text("q"),
      .category = o.text("category"),
      .tag = o.text("tag"),
      .min_members = o.opt<std::uint32_t>("minMembers"),
      .max_members = o.opt<std::uint32_t>("maxMembers"),
      .sort = o.text("sort"),
      .verified_only = o.opt<bool>("verifiedOnly").value_or(false),
  };
  auto path = ops::build_discovery_query(query);
  if (!path) return pass_on(path);
  return OpRequest{.method = Method::Get, .path = std::move(*path)};
}

}  // namespace veltrom::commands::server_steps
