/*
 * Each step function takes one field of the operation, checks or adjusts it and puts the result in
 * the request body. A refusal returns before anything is written.
 */
#include "commands/server_expression_ops.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "json/map.hpp"
#include "ops/checks.hpp"
#include "ops/rows.hpp"
#include "ops/server_checks.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands::server_steps::detail {

using namespace ops::rows;

Checked<void> run_asset_url(const Step& s, const Operation& op, RequestDraft& draft) {
  auto url = ops::validate_asset_url(op.get<std::string>(s.key), s.error);
  if (!url) return std::unexpected(std::move(url.error()));
  json::put(draft.body(), s.target, json::Value(std::move(*url)));
  return {};
}

Checked<void> run_emoji_name(const Step& s, const Operation& op, RequestDraft& draft) {
  const std::string_view name = text::trim_white_space(op.get<std::string>(s.key));
  // The size is counted in bytes after trimming, so " ab " passes with 2.
  if (name.size() < 2 || name.size() > 32 || !ops::is_emoji_name_chars(name)) {
    return ops::refuse("invalid emoji name");
  }
  json::put(draft.body(), s.target, json::Value(name));
  return {};
}

Checked<void> run_emoji_url(const Step& s, const Operation& op, RequestDraft& draft) {
  auto url = ops::validate_asset_url(op.get<std::string>(s.key), "emoji");
  if (!url) return std::unexpected(std::move(url.error()));
  // The flag is worked out first, because the next line moves the link out of `url`.
  json::put(draft.body(), s.target, json::Value(ops::is_gif_name(op.opt<bool>("animated"), *url)));
  json::put(draft.body(), s.key, json::Value(std::move(*url)));
  return {};
}

Checked<void> run_unit_clamp(const Step& s, const Operation& op, RequestDraft& draft) {
  const auto value = op.opt<double>(s.key);
  // Without a value the key stays out of the body; 1.7 goes out as 1.0 and -0.2 as 0.0.
  if (!value) return {};
  json::put(draft.body(), s.target, json::Value(std::clamp(*value, 0.0, 1.0)));
  return {};
}

}  // namespace veltrom::commands::server_steps::detail
