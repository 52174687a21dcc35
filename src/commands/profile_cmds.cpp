/*
 * Turns the page's account calls (profile, sessions, billing, preferences, themes and the like)
 * into checked HTTP requests. A constant table gives each operation its fields and either a method
 * and path, with steps that check single fields and fill a request draft, or a builder that makes
 * the whole request. Registration hands that table to the shared fetch command. Asset uploads are
 * a command of their own: their arguments are read, checked and decoded here, then run through the
 * same frame as the table. A failed check returns an error text in place of the request.
 */
#include "commands/profile_cmds.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "commands/fetch_command.hpp"
#include "commands/upload_request.hpp"
#include "dispatch/state.hpp"
#include "json/map.hpp"
#include "json/write.hpp"
#include "ops/checks.hpp"
#include "ops/request.hpp"
#include "ops/rows.hpp"
#include "ops/steps.hpp"
#include "session/http/upload.hpp"
#include "session/session_manager.hpp"
#include "text/base64.hpp"
#include "text/hex.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;
using ops::steps::bounded;
using ops::steps::path_word;
using ops::steps::trimmed;
using ops::steps::word;

// Letters, digits, "-", ":" and "_".
bool all_sku_chars(std::string_view text) {
  for (const char c : text) {
    // The one-character view lets the shared check decide everything but ":". Empty text passes
    // this loop, so a caller has to deal with emptiness itself, as build_checkout does by treating
    // an empty sku as none.
    if (c != ':' && !ops::is_code_chars(std::string_view(&c, 1))) return false;
  }
  return true;
}

// ---- the profile family's steps ------------------------------------------------------------
// Each runs only when its field was given (required fields always are).

// An e-mail address: trimmed, 1 to 254 bytes with an at sign, else "invalid email".
Checked<void> run_email(const Step& s, const Operation& o, RequestDraft& draft) {
  const std::string_view t = text::trim_white_space(o.get<std::string>(s.key));
  // The limit counts bytes after trimming, so white space around a pasted address does not use it
  // up.
  if (t.empty() || t.size() > 254 || !ops::contains_at_sign(t)) return refuse("invalid email");
  json::put(draft.body(), s.target, json::Value(t));
  return {};
}
// Key and target are the same word, so the request body names the field as the page does. A step
// that sends a field under another name would set them apart.
constexpr Step email(std::string_view key) { return Step{.run = &run_email, .key = key, .target = key}; }

// The account password of an e-mail change: left out when empty, else at most 128 bytes as sent.
Checked<void> run_change_password(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  // Succeeding without a body member is how an optional value is skipped. Nothing is trimmed, so a
  // password made of three spaces is not empty and goes out as it is.
  if (!text || text->empty()) return {};
  // Bytes are counted, not characters: 64 two-byte letters fit, 65 do not.
  if (text->size() > 128) return refuse("password too long");
  json::put(draft.body(), s.target, json::Value(*text));
  return {};
}
constexpr Step change_password(std::string_view key) {
  return Step{.run = &run_change_password, .key = key, .target = key};
}

// The theme id goes into the path: trimmed, 1 to 64 letters, digits, "_" and "-", else
// "invalid themeId" (so that no id can reach another endpoint or carry a query).
Checked<void> run_theme_id(const Step& s, const Operation& o, RequestDraft& draft) {
  const std::string_view t = text::trim_white_space(o.get<std::string>(s.key));
  if (t.empty() || t.size() > 64 || !ops::is_code_chars(t)) return refuse("invalid themeId");
  // The value is filed under the field's key, which must equal the placeholder in the operation's
  // path: "themeId" fills {themeId}. Renaming one without the other breaks the theme operations.
  draft.set_path_value(s.key, std::string(t));
  return {};
}
constexpr Step theme_id(std::string_view key) { return Step{.run = &run_theme_id, .key = key, .target = key}; }

// Blank: null; otherwise six hexadecimal digits after every leading "#", sent upper-cased
// behind one "#", else "invalid bannerColor".
Checked<void> run_banner_color(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  // Without a text the body gets no bannerColor at all, which differs from the blank text below,
  // where an explicit null is sent.
  if (!text) return {};
  const std::string_view t = text::trim_white_space(*text);
  if (t.empty()) {
    json::put(draft.body(), s.target, json::Value(nullptr));
    return {};
  }
  const std::string_view digits = ops::strip_hash_prefix(t);
  // The length is taken after the "#" signs are gone: "a1b2c3" and "##a1b2c3" both go out as
  // "#A1B2C3", while "#abc" leaves three digits and is refused.
  if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), text::is_hex_digit))
    return refuse("invalid bannerColor");
  std::string color("#");
  color += text::ascii_upper(digits);
  json::put(draft.body(), s.target, json::Value(std::move(color)));
  return {};
}
constexpr Step banner_color(std::string_view key) { return Step{.run = &run_banner_color, .key = key, .target = key}; }

// Trimmed, ASCII lower-cased, 2 to 32 bytes of a-z, 0-9 and "_", else "invalid username".
Checked<void> run_username(const Step& s, const Operation& o, RequestDraft& draft) {
  // Lower-casing comes before the check, so " Ali_7 " is accepted as "ali_7". Letters outside
  // ASCII are left as they are by this step and then fail the loop below.
  std::string name = text::ascii_lower(text::trim_white_space(o.get<std::string>(s.key)));
  // The bounds are in bytes, but every character the loop lets through is one byte long, so for an
  // accepted name they are character counts too.
  if (name.size() < 2 || name.size() > 32) return refuse("invalid username");
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return refuse("invalid username");
  }
  json::put(draft.body(), s.target, json::Value(std::move(name)));
  return {};
}
constexpr Step username(std::string_view key) { return Step{.run = &run_username, .key = key, .target = key}; }

// Trimmed, exactly four ASCII digits, sent as a string (leading zeros kept).
Checked<void> run_discriminator(const Step& s, const Operation& o, RequestDraft& draft) {
  const std::string_view t = text::trim_white_space(o.get<std::string>(s.key));
  // Both bounds are four, so "042" and "00421" are refused rather than padded or cut.
  if (!ops::is_digits_between(t, 4, 4)) return refuse("invalid discriminator");
  json::put(draft.body(), s.target, json::Value(t));
  return {};
}
constexpr Step discriminator(std::string_view key) {
  return Step{.run = &run_discriminator, .key = key, .target = key};
}

// ---- builders of the irregular requests ------------------------------------------------------

Checked<OpRequest> build_list_sessions(const Operation& o, const ops::Frame&) {
  OpRequest r{.method = Method::Get, .path = "/users/me/sessions"};
  // A current session id of 0 or below is left out without an error.
  if (const auto current = o.opt<std::int64_t>("current"); current && *current >= 1) {
    // The number is at least 1 here, so its text is digits alone and needs no escaping in the
    // query: 7 gives "/users/me/sessions?current=7".
    r.path += "?current=" + std::to_string(*current);
  }
  return r;
}

// Checks the whole list before a request exists, so one bad id refuses the call and no part of the
// list is sent.
Checked<OpRequest> build_revoke_many_sessions(const Operation& o, const ops::Frame&) {
  const auto& ids = o.get<std::vector<std::int64_t>>("sessionIds");
  // The size is checked first, so an oversized list is refused without looking at its ids.
  // Repeated ids count towards the 200.
  if (ids.empty() || ids.size() > 200) return refuse("invalid sessionIds");
  json::Value list = json::Value::array();
  for (const std::int64_t id : ids) {
    // Each element is named by the singular key.
    if (id <= 0) return refuse("invalid sessionId");
    // Ids keep the page's order, and repeated ones are passed on as they came.
    list.push_back(id);
  }
  json::Value body = json::map({{"sessionIds", std::move(list)}});
  // As in the session list, a current id of 0 or below is dropped silently, although the same
  // value inside sessionIds is an error.
  if (const auto current = o.opt<std::int64_t>("currentSessionId"); current && *current >= 1) {
    json::put(body, "currentSessionId", *current);
  }
  return OpRequest{.method = Method::Post, .path = "/users/me/sessions/revoke-many", .body = std::move(body)};
}

// Builds the body in stages: the kind decides which one product field is required, then the promo
// code and the invoice profile are added for either kind when given. The first failed check ends
// the build.
Checked<OpRequest> build_checkout(const Operation& o, const ops::Frame&) {
  const std::string kind = text::ascii_lower(text::trim_white_space(o.get<std::string>("kind")));
  // The normalised kind is what is sent, so " Boosts " goes out as "boosts" and takes the first
  // branch below.
  json::Value body = json::map({{"kind", kind}});
  // Each branch reads its own product field. A sku sent along with boosts, or a boost count sent
  // along with the other kind, is neither checked nor forwarded.
  if (kind == "boosts") {
    const auto count = o.opt<std::uint32_t>("boostCount");
    // A count outside 1 to 100 is turned into no value, so 0, 101 and a missing count all get the
    // same answer from require_boost_count.
    auto checked = ops::require_boost_count(count && *count >= 1 && *count <= 100 ? count : std::nullopt);
    if (!checked) return std::unexpected(std::move(checked.error()));
    json::put(body, "boostCount", *checked);
  } else if (kind == "quarnel_plus") {
    auto sku = ops::trim_owned_opt(o.text("sku"));
    // An empty sku becomes a missing one, so require_sku handles both alike.
    if (sku && sku->empty()) sku.reset();
    auto required = ops::require_sku(std::move(sku));
    if (!required) return std::unexpected(std::move(required.error()));
    // A sku may contain ":", which the promo code below may not.
    if (required->size() > 64 || !all_sku_chars(*required)) return refuse("invalid sku");
    json::put(body, "sku", std::move(*required));
  } else {
    return refuse("unsupported checkout kind");
  }
  // The promo code is optional here: an empty one leaves the key out and the checkout goes on,
  // while build_plus_quote refuses it.
  if (auto promo = ops::trim_owned_opt(o.text("promoCode")); promo && !promo->empty()) {
    if (promo->size() > 64 || !ops::is_code_chars(*promo)) return refuse("invalid promo code");
    json::put(body, "promoCode", std::move(*promo));
  }
  if (o.given("invoiceProfile")) {
    // Measured as it is sent: of a key repeated inside it only the last value goes out.
    json::Value profile = ops::field_json(o.field("invoiceProfile"));
    // The compact text is made for checking and measuring. The body receives the JSON value
    // itself, so the profile is sent as nested JSON and not as a string.
    auto written = ops::invoice_profile_error(std::expected<std::string, int>(json::to_compact(profile)));
    if (!written) return std::unexpected(std::move(written.error()));
    // The limit is on the bytes of the compact form, so spaces between members in the page's JSON
    // do not count.
    if (written->size() > 8192) return refuse("invoiceProfile too large");
    json::put(body, "invoiceProfile", std::move(profile));
  }
  return OpRequest{.method = Method::Post, .path = "/billing/checkout", .body = std::move(body)};
}

// A two-byte month from 01 to 12; the number reader takes one leading "+", so "+5" passes.
bool is_expiry_month(std::string_view m) {
  // This test must come first, because the lines after it read m[0] and m[1] directly.
  if (m.size() != 2) return false;
  // A zero after the sign is left out of the range, so "+0" is refused just as "00" is.
  if (m[0] == '+') return m[1] >= '1' && m[1] <= '9';
  if (!ops::is_digits_between(m, 2, 2)) return false;
  // For "12" this gives 1 * 10 + 2 = 12, which passes; "13" and "00" fall outside the range.
  const int month = (m[0] - '0') * 10 + (m[1] - '0');
  return month >= 1 && month <= 12;
}

// The card fields are secrets: they reach only the request body, never an error text.
Checked<OpRequest> build_card_enrolment(const Operation& o, const ops::Frame&) {
  // The order id is checked before any card field, so a bad id is reported even when the card is
  // wrong too.
  auto order = ops::validate_positive_id(o.get<std::int64_t>("orderId"), "orderId");
  if (!order) return std::unexpected(std::move(order.error()));
  const std::string& pan = o.get<std::string>("pan");
  const std::string& month = o.get<std::string>("expiryMonth");
  const std::string& year = o.get<std::string>("expiryYear");
  const std::string& cvv = o.get<std::string>("cvv");
  // The number is not trimmed or regrouped, so spaces or dashes between its digits make it fail.
  if (!ops::is_digits_between(pan, 13, 19)) return refuse("invalid card number");
  // Month and year share one error text, so the page cannot tell from it which of the two was
  // wrong.
  if (!is_expiry_month(month) || !ops::is_digits_between(year, 2, 2)) return refuse("invalid expiry");
  if (!ops::is_digits_between(cvv, 3, 4)) return refuse("invalid cvv");
  // The card values go out exactly as they were typed, since the checks above change nothing: a
  // month given as "+5" is sent as "+5".
  return OpRequest{
      .method = Method::Post,
      .path = "/billing/vakifbank/enroll",
      .body =
          json::map({{"cvv", cvv}, {"expiryMonth", month}, {"expiryYear", year}, {"orderId", *order}, {"pan", pan}})};
}

Checked<OpRequest> build_plus_quote(const Operation& o, const ops::Frame&) {
  const std::string_view code = text::trim_white_space(o.get<std::string>("promoCode"));
  // A quote is asked for a code, so a blank one is an error here. The limit of 64 bytes applies
  // after trimming.
  if (code.empty() || code.size() > 64) return refuse("invalid promo code");
  // Kind and sku are fixed, so the code is the one value the page contributes.
  return OpRequest{.method = Method::Post,
                   .path = "/billing/quote",
                   .body = json::map({{"kind", "quarnel_plus"}, {"promoCode", code}, {"sku", "quarnel_plus"}})};
}

// Push preferences whose value must be a JSON boolean. A new one has to be added here, or
// build_push_preferences refuses it as unknown.
constexpr std::string_view kBooleanPreferences[] = {
    "calls",          "sound",           "mentions",           "groupMessages",       "directMessages",
    "friendRequests", "veltromDmHidden", "hideMessagePreview", "systemAnnouncements",
};
constexpr std::string_view kServerLevels[] = {"all", "none", "mentions"};

// Compares exactly, with no trimming or case folding: "Calls" does not match "calls".
bool is_one_of(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Accepts a patch when every key is known and every value has the right type, then sends it whole
// as the body. One bad member refuses the entire patch.
Checked<OpRequest> build_push_preferences(const Operation& o, const ops::Frame&) {
  auto patch = ops::require_preferences_object(o.find<json::Value>("patch"));
  if (!patch) return std::unexpected(std::move(patch.error()));
  json::to_map_form(*patch);  // visited in byte order of the keys
  // The order decides which error is reported when several members are bad. For {"zzz": 1,
  // "calls": "x"} the key "calls" is visited first, so the answer is "invalid preference value"
  // and not "unknown preference".
  for (const json::Member& m : patch->as_object()) {
    if (is_one_of(kBooleanPreferences, m.key)) {
      if (!m.value.is_bool()) return refuse("invalid preference value");
    } else if (m.key == "serverDefaultLevel") {
      // The type test has to stand before as_string, which is meant for string values.
      if (!m.value.is_string() || !is_one_of(kServerLevels, m.value.as_string())) return refuse("invalid level");
    } else {
      return refuse("unknown preference");
    }
  }
  // An empty object passes the loop with nothing to object to, so it needs this test of its own.
  if (patch->as_object().empty()) return refuse("empty preferences");
  return OpRequest{.method = Method::Patch, .path = "/push/preferences", .body = std::move(*patch)};
}

constexpr std::string_view kUiThemes[] = {"aura", "custom", "default"};
constexpr std::string_view kStatuses[] = {"online", "idle", "dnd", "offline", "invisible"};
// These words also become a path segment through path_word, so the list limits which endpoints the
// two OAuth operations can reach.
constexpr std::string_view kProviders[] = {"apple", "google"};
constexpr std::string_view kVoiceKinds[] = {"channel", "group", "dm"};

// Short names for the table below: kObject goes with operations whose steps add members to the
// body, kEmpty with those that have nothing to put in it.
constexpr BodyMode kObject = BodyMode::object;
constexpr BodyMode kEmpty = BodyMode::empty_object;

// Fields in declaration order: a missing required field is reported in this order.
constexpr auto kProfileOps = ops::make_table(
    ops::Tagging::external,
    {
        op("getMe", {}).get("/users/me"),
        op("getUser", {i64("userId")}).get("/users/{userId}"),
        op("updateUser", {i64("userId"), opt(str("displayName")), opt(str("bio")), opt(str("bannerColor")),
                          opt(any("privacySettings")), opt(str("uiTheme"))})
            .put("/users/{userId}", kObject)
            .then({trimmed("displayName", 0, 100, "displayName too long"), bounded("bio", 500, "bio too long"),
                   banner_color("bannerColor"), ops::steps::copy("privacySettings"),
                   word("uiTheme", kUiThemes, "invalid uiTheme")}),
        op("changeUsername", {str("username"), boolean("acknowledgeCooldown")})
            .patch("/users/me/username", kObject)
            .then({username("username"), ops::steps::copy("acknowledgeCooldown")}),
        op("changeDiscriminator", {str("discriminator")})
            .patch("/users/me/discriminator", kObject)
            .then({discriminator("discriminator")}),
        op("deleteAvatar", {i64("userId")}).del("/users/{userId}/avatar"),
        op("deleteBanner", {i64("userId")}).del("/users/{userId}/banner"),
        op("getProfileAppearance", {}).get("/users/me/profile-appearance"),
        op("putProfileAppearance", {any("appearance")})
            .put("/users/me/profile-appearance", kObject)
            .then({ops::steps::copy("appearance")}),
        op("listBlocks", {}).get("/blocks"),
        op("unblockUser", {i64("userId")}).del("/blocks/{userId}"),
        op("listSessions", {opt(i64("current"))}).build(&build_list_sessions),
        op("revokeSession", {i64("sessionId")}).del("/users/me/sessions/{sessionId}"),
        op("forgetSession", {i64("sessionId")}).post("/users/me/sessions/{sessionId}/forget", kEmpty),
        op("revokeOtherSessions", {i64("keepSessionId")})
            .del("/users/me/sessions/others", kObject)
            .then({ops::steps::body_id("keepSessionId")}),
        op("revokeManySessions", {i64s("sessionIds"), opt(i64("currentSessionId"))}).build(&build_revoke_many_sessions),
        op("loginActivity", {opt(u32("limit"))})
            .get("/users/me/login-activity?limit={limit}")
            .then({ops::steps::clamp("limit", 30, 1, 100)}),
        op("exportMyData", {}).get("/users/me/export"),
        op("emailChangeRequest", {str("newEmail"), opt(str("password"))})
            .post("/users/me/email/change-request", kObject)
            .then({email("newEmail"), change_password("password")}),
        op("emailChangeConfirm", {str("code")})
            .post("/users/me/email/change-confirm", kObject)
            .then({trimmed("code", 1, 32, "invalid code")}),
        op("phoneRequest", {str("phone")})
            .post("/users/me/phone/request", kObject)
            .then({trimmed("phone", 8, 20, "invalid phone")}),
        op("phoneConfirm", {str("code")})
            .post("/users/me/phone/confirm", kObject)
            .then({trimmed("code", 1, 12, "invalid code")}),
        // Unlike the e-mail change, an empty password is sent as it is.
        op("scheduleDelete", {opt(str("password")), opt(str("confirmPhrase"))})
            .post("/users/me/delete", kObject)
            .then({ops::steps::copy("password"), ops::steps::copy("confirmPhrase")}),
        op("cancelDelete", {}).post("/users/me/delete/cancel", kEmpty),
        op("unlinkOauth", {str("provider")})
            .post("/users/me/oauth/{provider}/unlink", kEmpty)
            .then({path_word("provider", kProviders, "invalid provider")}),
        op("startOauthLink", {str("provider")})
            .post("/auth/oauth/{provider}/link", kEmpty)
            .then({path_word("provider", kProviders, "invalid provider")}),
        op("veltromXCheckout",
           {str("kind"), opt(u32("boostCount")), opt(str("sku")), opt(str("promoCode")), opt(any("invoiceProfile"))})
            .build(&build_checkout),
        op("vakifbankEnroll", {i64("orderId"), str("pan"), str("expiryMonth"), str("expiryYear"), str("cvv")})
            .build(&build_card_enrolment),
        op("plusRedeem", {str("code")})
            .post("/billing/plus/redeem", kObject)
            .then({trimmed("code", 1, 64, "invalid code")}),
        op("plusQuote", {str("promoCode")}).build(&build_plus_quote),
        op("listSavedMessages", {opt(u32("limit"))})
            .get("/users/me/saved-messages?limit={limit}")
            .then({ops::steps::clamp("limit", 50, 1, 100)}),
        op("voiceToken", {str("kind"), i64("targetId")})
            .post("/voice/token", kObject)
            .then({word("kind", kVoiceKinds, "invalid voice kind"), ops::steps::body_id("targetId")}),
        op("unsaveMessage", {i64("messageId")}).del("/users/me/saved-messages/{messageId}"),
        op("getPushPreferences", {}).get("/push/preferences"),
        op("updatePushPreferences", {any("patch")}).build(&build_push_preferences),
        op("listCallHistory", {}).get("/users/me/call-history"),
        op("deleteCallHistory", {}).del("/users/me/call-history"),
        op("getSubscription", {}).get("/subscription"),
        op("claimDailyPlusOffer", {}).post("/subscription/daily-offer", kEmpty),
        op("getSubscriptionPlans", {}).get("/subscription/plans"),
        op("getReferralMe", {}).get("/referral/me"),
        op("ensureReferral", {}).post("/referral/ensure", kEmpty),
        op("cancelSubscription", {}).post("/subscription/cancel", kEmpty),
        op("listCustomThemes", {}).get("/users/me/custom-themes"),
        op("createCustomTheme", {str("name"), any("document")})
            .post("/users/me/custom-themes", kObject)
            .then({trimmed("name", 1, 64, "invalid theme name"), ops::steps::copy("document")}),
        op("updateCustomTheme", {str("themeId"), opt(str("name")), opt(any("document"))})
            .patch("/users/me/custom-themes/{themeId}", kObject)
            .then({theme_id("themeId"), trimmed("name", 1, 64, "invalid theme name"), ops::steps::copy("document")}),
        op("activateCustomTheme", {str("themeId")})
            .post("/users/me/custom-themes/{themeId}/activate", kEmpty)
            .then({theme_id("themeId")}),
        op("duplicateCustomTheme", {str("themeId")})
            .post("/users/me/custom-themes/{themeId}/duplicate", kEmpty)
            .then({theme_id("themeId")}),
        op("deleteCustomTheme", {str("themeId")}).del("/users/me/custom-themes/{themeId}").then({theme_id("themeId")}),
        op("updateStatus", {i64("userId"), str("status"), opt(str("customStatus"))})
            .patch("/users/{userId}/status", kObject)
            .then({word("status", kStatuses, "invalid status"), bounded("customStatus", 128, "customStatus too long")}),
        op("requestPasswordReset", {str("email")}).post("/auth/forgot-password", kObject).then({email("email")}),
    });

// Refers to the constant table above, which has static storage, so the reference stays valid for
// the whole run.
const ops::TableRef kProfileTable = kProfileOps.ref();

}  // namespace

// Gives code outside the unnamed namespace the same table that the fetch command is registered
// with.
const ops::TableRef& profile_ops() { return kProfileTable; }

// Reads the upload arguments from JSON, refusing an over-long array itself and leaving the other
// shapes to the record reader.
json::Result<ProfileUploadArgs> read_profile_upload_args(const json::Value& v) {
  constexpr std::string_view kName = "struct ProfileUploadArgs";
  // Must equal the number of field calls below. If a field is added without raising it, an array
  // that holds the new value is refused as too long.
  constexpr std::size_t kFields = 5;
  // The array form holds the five values, no more: a longer one says how many it expects, as a
  // shorter one does.
  if (v.is_array() && v.as_array().size() > kFields) {
    return std::unexpected(json::invalid_length(
        v.as_array().size(), std::string(kName) + " with " + std::to_string(kFields) + " elements", v.source_end()));
  }
  ProfileUploadArgs a;
  json::Record r(v, kName);
  r.field("userId", a.user_id)
      .field("kind", a.kind)
      .field("filename", a.filename)
      .field("mime", a.mime)
      .field("dataB64", a.data_b64);
  // None of the field calls is checked on its own; the outcome of the read is what finish returns.
  return r.finish(std::move(a));
}

// Checks in the order user id, kind, data, size, and decodes the data once all four have passed.
// The file name and MIME type are handed on to upload_request as they came.
Checked<OpRequest> build_profile_upload(const ProfileUploadArgs& args) {
  auto user = ops::validate_positive_id(args.user_id, "userId");
  if (!user) return std::unexpected(std::move(user.error()));
  std::string kind = text::ascii_lower(text::trim_white_space(args.kind));
  // The kind becomes the last path segment, so admitting just these two words also fixes the
  // endpoint. " Avatar " has already become "avatar" here.
  if (kind != "avatar" && kind != "banner") return refuse("invalid upload kind");
  // The text is checked and its decoded size known before anything is allocated.
  const std::string_view data = text::trim_white_space(args.data_b64);
  const auto size = text::base64_decoded_size(data);
  if (!size) return refuse("invalid upload data");
  // The limit applies to the decoded bytes. Base64 spends four characters on three bytes, so the
  // text itself may be about a third longer than kMaxUploadBytes.
  if (*size == 0 || *size > session::http::kMaxUploadBytes) return refuse("upload size");

  // The path copies the kind before the next statement moves it away, so the two must stay in this
  // order. User 42 with "avatar" gives "/users/42/avatar".
  std::string path = "/users/" + std::to_string(*user) + "/" + kind;
  // Decoding uses the size already worked out and the same trimmed view it was worked out from;
  // the two belong together.
  return upload_request(std::move(path), std::move(kind), args.filename, args.mime, text::base64_decode(data, *size),
                        &session::http::upload_user_asset);
}

// Runs an upload from start to answer: read the arguments, drop the call's copy, build and send
// under the profile frame, then convert the reply to JSON.
rt::Task<dispatch::CommandResult> profile_upload_asset(dispatch::Invocation& call) {
  session::SessionManager& sessions = *call.state.sessions;
  // Has to come before the release below, which gives up the argument it reads.
  const ProfileUploadArgs args = call.args.read("args", read_profile_upload_args);
  call.args.release("args");  // the page's copy of the base64 text
  // The lambda holds args by reference. That works because args lives in this coroutine's frame
  // and the operation is awaited before the coroutine returns; starting it without awaiting it
  // here would leave the reference dangling.
  auto run =
      ops::run_operation(sessions, kProfileFrame, [&args](const ops::Frame&) { return build_profile_upload(args); });
  auto answer = co_await std::move(run);
  // Refusals from the builder and failures of the run arrive here in the same form and go to the
  // page unchanged.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return session::http::to_json(std::move(*answer));
}

void register_profile_commands(dispatch::CommandTable& table) {
  // All operations of the table share this one command, so a new table entry needs no registration
  // of its own.
  register_fetch_command(table, "profile_fetch", kProfileTable, kProfileFrame);
  // The argument name must match the one that profile_upload_asset reads and releases.
  table.add_async("profile_upload_asset", "args", profile_upload_asset);
}

}  // namespace veltrom::commands
