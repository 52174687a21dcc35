// Every operation of every REST family builds a path that the REST client's allowlist admits: a
// row whose request could never be sent fails here, named by its family and operation.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/data_cmds.hpp"
#include "commands/dm_cmds.hpp"
#include "commands/group_cmds.hpp"
#include "commands/notification_cmds.hpp"
#include "commands/profile_cmds.hpp"
#include "commands/server_ops.hpp"
#include "commands/teams_cmds.hpp"
#include "commands/trust_cmds.hpp"
#include "json/read.hpp"
#include "ops/op_reader.hpp"
#include "ops/request.hpp"
#include "session/http/api_path.hpp"

namespace veltrom::test {
namespace {

struct Family {
  std::string_view command;
  const ops::TableRef& table;
};

std::vector<Family> families() {
  return {{"server_fetch", commands::server_ops()}, {"profile_fetch", commands::profile_ops()},
          {"dm_fetch", commands::dm_ops()},         {"group_fetch", commands::group_ops()},
          {"teams_fetch", commands::teams_ops()},   {"notification_fetch", commands::notification_ops()},
          {"data_fetch", commands::data_ops()},     {"trust_fetch", commands::trust_ops()}};
}

// A value that passes its check, for each path placeholder that is no id.
const std::map<std::string_view, std::string_view> kPathWords = {
    {"appId", "weather-bot_2"}, {"code", "abc-12"}, {"themeId", "theme_1"},  {"provider", "google"},
    {"ruleId", "rule_1"},       {"kind", "roles"},  {"channelId", "dm_1_2"},
};

// The row's path template filled: ids (and the own id) as 1, query values as 1, optional query
// parts ("{?x}", "{&x}") left out, any other placeholder from kPathWords; none when a path
// placeholder has no value here.
std::optional<std::string> filled(const ops::OpRow& row, std::string& missing) {
  std::string path;
  std::string_view rest = row.path;
  for (std::size_t open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
    path.append(rest.substr(0, open));
    const std::size_t close = rest.find('}', open);
    const std::string_view name = rest.substr(open + 1, close - open - 1);
    rest.remove_prefix(close + 1);
    if (name.starts_with('?') || name.starts_with('&')) continue;
    const std::size_t field = row.field_index(name);
    const bool id = name == "ownId" || (field < row.field_count && row.field_array[field].kind == ops::FieldKind::i64);
    if (id || path.find('?') != std::string::npos) {
      path += "1";
    } else if (auto word = kPathWords.find(name); word != kPathWords.end()) {
      path += word->second;
    } else {
      missing = std::string(name);
      return std::nullopt;
    }
  }
  path.append(rest);
  return path;
}

// The operations whose requests a function of their own builds: one valid operation each.
const std::map<std::string_view, std::string_view> kBuiltSamples = {
    {"listDiscoveryServers", R"({"listDiscoveryServers":{"q":"x"}})"},
    {"getAuditLogs", R"({"getAuditLogs":{"serverId":1,"limit":5,"before":2,"action":"ban"}})"},
    {"listManageableExtensionServers", R"({"listManageableExtensionServers":{"q":"x"}})"},
    {"removeExtension", R"({"removeExtension":{"serverId":1,"installId":2,"disposition":"retain"}})"},
    {"listSessions", R"({"listSessions":{"current":1}})"},
    {"revokeManySessions", R"({"revokeManySessions":{"sessionIds":[1]}})"},
    {"veltromXCheckout", R"({"veltromXCheckout":{"kind":"boosts","boostCount":1}})"},
    {"vakifbankEnroll",
     R"({"vakifbankEnroll":{"orderId":8,"pan":"4111111111111111","expiryMonth":"05","expiryYear":"29","cvv":"123"}})"},
    {"plusQuote", R"({"plusQuote":{"promoCode":"SPRING"}})"},
    {"updatePushPreferences", R"({"updatePushPreferences":{"patch":{"calls":false}}})"},
    {"createReport", R"({"createReport":{"targetType":"user","reason":"spam","targetUserId":9}})"},
    {"rooms", R"({"rooms":{"gameId":"okey"}})"},
};

// The trust family is tagged by "op".
const std::map<std::string_view, std::string_view> kBuiltTrustSamples = {
    {"submitBugReport", R"({"op":"submitBugReport","title":"t","description":"d","email":"e","usernameHint":"u"})"},
    {"createReport", R"({"op":"createReport","body":{}})"},
    {"uploadEvidence", R"({"op":"uploadEvidence","file":["a.png","image/png","aGk="]})"},
    {"uploadAvatar", R"({"op":"uploadAvatar","file":["a.png","image/png","aGk="]})"},
    {"e2eeRequest", R"({"op":"e2eeRequest","method":"GET","path":"/e2ee/keys"})"},
    {"guidelinesRequest", R"({"op":"guidelinesRequest","method":"GET","path":"/users/me/guidelines/status"})"},
};

// The path that the row's own builder makes from its sample, or the reason there is none.
std::string built_path(const Family& family, const ops::OpRow& row, std::string& failure) {
  const auto& samples = family.command == "trust_fetch" ? kBuiltTrustSamples : kBuiltSamples;
  const auto sample = samples.find(row.name);
  if (sample == samples.end()) {
    failure = "no sample operation for its builder";
    return {};
  }
  auto parsed = json::parse(sample->second);
  if (!parsed) {
    failure = "its sample is no JSON";
    return {};
  }
  auto op = ops::read_operation(family.table, *parsed);
  if (!op) {
    failure = "its sample does not read: " + op.error().text;
    return {};
  }
  auto request = ops::build_request(*op, ops::Frame{.own_id = 1});
  if (!request) {
    failure = "its sample is refused: " + request.error().text();
    return {};
  }
  return request->path;
}

TEST(RowsAndAllowlist, EveryRowsPathIsAdmitted) {
  std::size_t rows = 0;
  for (const Family& family : families()) {
    for (const ops::OpRow& row : family.table.ops) {
      ++rows;
      const std::string where = std::string(family.command) + " " + std::string(row.name);
      std::string path;
      std::string failure;
      if (row.builder == nullptr) {
        ASSERT_FALSE(row.path.empty()) << where << ": a row without a path or a builder";
        std::string missing;
        auto p = filled(row, missing);
        if (!p) {
          ADD_FAILURE() << where << ": no test value for the path placeholder {" << missing << "}";
          continue;
        }
        path = std::move(*p);
      } else {
        path = built_path(family, row, failure);
        if (!failure.empty()) {
          ADD_FAILURE() << where << ": " << failure;
          continue;
        }
      }
      auto admitted = session::http::check_api_path(path);
      EXPECT_TRUE(admitted) << where << ": " << path << " is refused: " << (admitted ? "" : admitted.error().text());
    }
  }
  EXPECT_GT(rows, 0u);
}

}  // namespace
}  // namespace veltrom::test
