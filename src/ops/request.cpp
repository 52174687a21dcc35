#include "ops/request.hpp"

#include <algorithm>

#include "core/fault.hpp"
#include "json/map.hpp"
#include "ops/checks.hpp"

namespace veltrom::ops {

namespace {

std::string decimal(std::int64_t n) { return std::to_string(n); }

// The ids a row checks: its own list, else the placeholders of its path that name i64 fields,
// in the path's order.
std::size_t ids_of(const OpRow& row, std::array<IdCheck, kMaxFields>& out) {
  if (row.id_count > 0) {
    std::copy_n(row.id_array.begin(), row.id_count, out.begin());
    return row.id_count;
  }
  std::size_t n = 0;
  std::string_view rest = row.path;
  for (std::size_t open = rest.find('{'); open != std::string_view::npos && n < out.size(); open = rest.find('{')) {
    const std::size_t close = rest.find('}', open);
    const std::string_view name = rest.substr(open + 1, close - open - 1);
    const std::size_t field = row.field_index(name);
    if (field < row.field_count && row.field_array[field].kind == FieldKind::i64) out[n++] = IdCheck{name, {}};
    rest.remove_prefix(close + 1);
  }
  return n;
}

// The refusal of an id below 1: the row's own text, else validate_positive_id's.
core::CommandError id_refused(std::int64_t id, std::string_view key, std::string_view error) {
  if (!error.empty()) return invalid(std::string(error));
  return validate_positive_id(id, key).error();
}

// Each id above 0 (else "invalid <key>" or the row's text), written into its placeholder; an
// optional id that was not given is skipped.
Checked<void> check_ids(const OpRow& row, const Operation& op, RequestDraft& draft) {
  std::array<IdCheck, kMaxFields> ids{};
  const std::size_t n = ids_of(row, ids);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t* id = op.find<std::int64_t>(ids[i].key);
    if (id == nullptr) continue;
    if (*id <= 0) return std::unexpected(id_refused(*id, ids[i].key, ids[i].error));
    draft.set_path_value(ids[i].key, decimal(*id));
  }
  return {};
}

}  // namespace

void RequestDraft::set_path_value(std::string_view placeholder, std::string value) {
  for (std::size_t i = 0; i < path_value_count_; ++i) {
    if (path_values_[i].first == placeholder) {
      path_values_[i].second = std::move(value);
      return;
    }
  }
  if (path_value_count_ == path_values_.size()) core::fault("more path values than fields");
  path_values_[path_value_count_++] = {placeholder, std::move(value)};
}

const std::string* RequestDraft::path_value(std::string_view placeholder) const {
  for (std::size_t i = 0; i < path_value_count_; ++i) {
    if (path_values_[i].first == placeholder) return &path_values_[i].second;
  }
  return nullptr;
}

json::Value& RequestDraft::body() {
  if (!body_) body_ = json::Value::object();
  return *body_;
}

json::Value field_json(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return json::Value();
        } else if constexpr (std::is_same_v<T, json::Value>) {
          json::Value copy = v;
          json::to_map_form(copy);
          return copy;
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>> ||
                             std::is_same_v<T, std::vector<std::string>>) {
          json::Value list = json::Value::array();
          for (const auto& e : v) list.push_back(json::Value(e));
          return list;
        } else {
          return json::Value(v);
        }
      },
      value);
}

std::string fill_path(std::string_view path_template, const RequestDraft& draft, const Frame& frame) {
  std::string path;
  path.reserve(path_template.size() + 16);
  std::string_view rest = path_template;
  for (std::size_t open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
    path.append(rest.substr(0, open));
    const std::size_t close = rest.find('}', open);
    const std::string_view name = rest.substr(open + 1, close - open - 1);
    if (name == "ownId") {
      path += decimal(frame.own_id);
    } else if (const std::string* value = draft.path_value(name)) {
      path += *value;
    } else {
      core::fault("no value for the path placeholder " + std::string(name));
    }
    rest.remove_prefix(close + 1);
  }
  path.append(rest);
  return path;
}

Checked<OpRequest> build_request(const Operation& op, const Frame& frame) {
  const OpRow& row = op.row();
  if (row.builder != nullptr) return row.builder(op, frame);
  if (row.path.empty()) core::fault("operation " + std::string(row.name) + " describes no request");

  RequestDraft draft;
  if (row.body != BodyMode::none) draft.body();
  if (auto ids = check_ids(row, op, draft); !ids) return std::unexpected(std::move(ids.error()));
  for (std::size_t i = 0; i < row.step_count; ++i) {
    const Step& step = row.step_array[i];
    if (auto ok = step.run(step, op, draft); !ok) return std::unexpected(std::move(ok.error()));
  }
  OpRequest request;
  request.method = row.method;
  request.path = fill_path(row.path, draft, frame);
  request.body = std::move(draft.body_slot());
  return request;
}

namespace steps::detail {

Checked<void> run_copy(const Step& s, const Operation& op, RequestDraft& draft) {
  const FieldValue& v = op.field(s.key);
  if (!std::holds_alternative<std::monostate>(v)) json::put(draft.body(), s.target, field_json(v));
  return {};
}

Checked<void> run_clamp(const Step& s, const Operation& op, RequestDraft& draft) {
  const FieldValue& v = op.field(s.key);
  std::int64_t n = s.fallback;
  if (const auto* u = std::get_if<std::uint32_t>(&v)) n = *u;
  if (const auto* i = std::get_if<std::int64_t>(&v)) n = *i;
  draft.set_path_value(s.key, decimal(std::clamp(n, s.low, s.high)));
  return {};
}

Checked<void> run_exact(const Step& s, const Operation& op, RequestDraft& draft) {
  const auto text = op.text(s.key);
  if (!text) return {};
  if (std::find(s.words.begin(), s.words.end(), *text) == s.words.end()) {
    return std::unexpected(invalid(std::string(s.error)));
  }
  json::put(draft.body(), s.target, json::Value(*text));
  return {};
}

Checked<void> run_object(const Step& s, const Operation& op, RequestDraft& draft) {
  const json::Value* v = op.find<json::Value>(s.key);
  if (v == nullptr) return {};
  if (!v->is_object()) return std::unexpected(invalid(std::string(s.error)));
  if (s.target.empty()) {
    json::Value whole = *v;
    json::to_map_form(whole);
    draft.body_slot() = std::move(whole);
  } else {
    json::Value member = *v;
    json::to_map_form(member);
    json::put(draft.body(), s.target, std::move(member));
  }
  return {};
}

Checked<void> run_id_list(const Step& s, const Operation& op, RequestDraft& draft) {
  const auto* ids = op.find<std::vector<std::int64_t>>(s.key);
  if (ids == nullptr) return {};
  if (ids->size() < static_cast<std::size_t>(s.low) || ids->size() > static_cast<std::size_t>(s.high)) {
    return std::unexpected(invalid(std::string(s.error)));
  }
  json::Value list = json::Value::array();
  list.as_array().reserve(ids->size());
  for (const std::int64_t id : *ids) {
    auto checked = validate_positive_id(id, s.target);
    if (!checked) return std::unexpected(std::move(checked.error()));
    list.push_back(id);
  }
  json::put(draft.body(), s.key, std::move(list));
  return {};
}

Checked<void> run_invite_code(const Step& s, const Operation& op, RequestDraft& draft) {
  auto code = validate_invite_code(op.get<std::string>(s.key));
  if (!code) return std::unexpected(std::move(code.error()));
  draft.set_path_value(s.key, std::string(*code));
  return {};
}

Checked<void> run_captcha(const Step& s, const Operation& op, RequestDraft& draft) {
  auto token = captcha_token(op.text(s.key));
  if (!token) return std::unexpected(std::move(token.error()));
  json::Value& body = draft.body();
  if (*token) json::put(body, "captchaToken", json::Value(**token));
  return {};
}

Checked<void> run_body_id(const Step& s, const Operation& op, RequestDraft& draft) {
  const std::int64_t* given = op.find<std::int64_t>(s.key);
  if (given == nullptr) return {};
  auto id = validate_positive_id(*given, s.key);
  if (!id) return std::unexpected(std::move(id.error()));
  json::put(draft.body(), s.target, json::Value(*id));
  return {};
}

Checked<void> run_whole_body(const Step& s, const Operation& op, RequestDraft& draft) {
  draft.body_slot() = field_json(op.field(s.key));
  return {};
}

Checked<void> run_query_id(const Step& s, const Operation& op, RequestDraft& draft) {
  const auto id = op.opt<std::int64_t>(s.key);
  if (id && *id <= 0) return std::unexpected(id_refused(*id, s.key, s.error));
  draft.set_path_value(s.target, id ? std::string(s.target) + "=" + decimal(*id) : std::string());
  return {};
}

Checked<void> run_query_id_if_positive(const Step& s, const Operation& op, RequestDraft& draft) {
  const auto id = op.opt<std::int64_t>(s.key);
  draft.set_path_value(s.target, id && *id > 0 ? std::string(s.target) + "=" + decimal(*id) : std::string());
  return {};
}

}  // namespace steps::detail

}  // namespace veltrom::ops
