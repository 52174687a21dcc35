/*
 * These tests pin the input checks and text filters shared by the operations, and those for server
 * requests. Most cases turn a result into one string, the accepted value or "! " with the error
 * text, and compare it with the expected string in a table. Rows sit on both sides of a limit, and
 * show whether it counts bytes or characters and whether trimming comes first. One test changes
 * ICU's process-wide default locale and has to put it back before it ends.
 */
#include "ops/checks.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <limits>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "ops/server_checks.hpp"

namespace veltrom::ops {
namespace {

// A check's outcome as one text: the value, or "! " and the error's inner text.
template <class T>
std::string outcome(const Checked<T>& r) {
  if (!r) return "! " + r.error().inner();
  // The branches are chosen at compile time because to_string and the string constructor each
  // accept just some of the result types. In the list form, a length above 1 means that something
  // already follows the bracket.
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out = "[";
    for (const auto& s : *r) out += (out.size() > 1 ? "," : "") + s;
    return out + "]";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(*r);
  } else {
    return std::string(*r);
  }
}

// n counts units, not bytes: repeat("€", 34) is 102 bytes long.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct Case {
  std::string got;
  std::string want;
};

// EXPECT lets the remaining rows run after a mismatch. The reported case number counts from 0
// through the whole table, across its blank lines.
void expect_all(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(SharedChecks, IdsInviteCodesAndNames) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Trimming covers Unicode spaces such as U+3000 and U+00A0 and happens before the length check.
  // A name's limit is in bytes: 34 euro signs are 102 bytes and fail a limit of 100. The
  // zero-width space U+200B is not trimmed and takes 3 bytes, so 98 letters plus one make 101 and
  // fail. require_sku refuses an absent value but lets an empty one through. invoice_profile_error
  // passes a good text on and replaces the inner error with its own fixed message.
  expect_all({
      {outcome(validate_positive_id(0, "serverId")), "! invalid serverId"},
      {outcome(validate_positive_id(-5, "serverId")), "! invalid serverId"},
      {outcome(validate_positive_id(1, "serverId")), "1"},
      {outcome(validate_positive_id(kMax, "serverId")), std::to_string(kMax)},
      {outcome(validate_positive_id(0, "sessionId")), "! invalid sessionId"},

      {outcome(validate_invite_code("  Ab_9-x  ")), "Ab_9-x"},
      {outcome(validate_invite_code("\u3000Ab\u00a0")), "Ab"},
      {outcome(validate_invite_code(repeat("a", 64))), repeat("a", 64)},
      {outcome(validate_invite_code(repeat("a", 65))), "! invalid invite code"},
      {outcome(validate_invite_code("")), "! invalid invite code"},
      {outcome(validate_invite_code("   ")), "! invalid invite code"},
      {outcome(validate_invite_code("abç")), "! invalid invite code"},
      {outcome(validate_invite_code("a b")), "! invalid invite code"},

      {outcome(validate_bounded_name(repeat("a", 100), 100)), repeat("a", 100)},
      {outcome(validate_bounded_name(repeat("a", 101), 100)), "! invalid name"},
      {outcome(validate_bounded_name(repeat("€", 34), 100)), "! invalid name"},  // 102 bytes, 34 characters
      {outcome(validate_bounded_name("  x  ", 100)), "x"},
      {outcome(validate_bounded_name(" \u00a0 ", 100)), "! invalid name"},
      {outcome(validate_bounded_name("a\u200b", 100)), "a\u200b"},
      {outcome(validate_bounded_name(repeat("a", 98) + "\u200b", 100)), "! invalid name"},
      {outcome(validate_bounded_name(repeat("s", 201), 200)), "! invalid name"},

      {outcome(require_sku(std::nullopt)), "! sku required"},
      {outcome(require_sku("")), ""},
      {outcome(require_boost_count(std::nullopt)), "! invalid boostCount"},
      {outcome(require_boost_count(3u)), "3"},
      {outcome(invoice_profile_error(std::expected<std::string, std::string>("{\"a\":1}"))), "{\"a\":1}"},
      {outcome(invoice_profile_error(std::expected<std::string, std::string>(std::unexpected("bad utf-8")))),
       "! invalid invoiceProfile"},
  });
}

// A JSON body is neither text nor a number, so it is compared in its compact written form instead
// of through outcome.
std::string body_outcome(const Checked<json::Value>& r) {
  if (!r) return "! " + r.error().inner();
  return json::to_compact(*r);
}

TEST(SharedChecks, CaptchaBodyAndPreferences) {
  const std::string two_byte = repeat("ç", 1024);  // 2,048 bytes
  // A missing or blank token is no error and gives an empty object. The limit is 2,048 bytes after
  // trimming: 2,048 letters between two spaces pass, and so do 1,024 two-byte characters, while
  // one more character of either kind is refused.
  expect_all({
      {body_outcome(captcha_body(std::nullopt)), "{}"},
      {body_outcome(captcha_body("")), "{}"},
      {body_outcome(captcha_body("   \u00a0")), "{}"},
      {body_outcome(captcha_body("  tok ")), R"({"captchaToken":"tok"})"},
      {body_outcome(captcha_body(std::string(" ").append(2048, 'a') + " ")),
       std::string(R"({"captchaToken":")").append(2048, 'a') + "\"}"},
      {body_outcome(captcha_body(repeat("a", 2049))), "! captcha token too long"},
      {body_outcome(captcha_body(two_byte)), R"({"captchaToken":")" + two_byte + "\"}"},
      {body_outcome(captcha_body(two_byte + "ç")), "! captcha token too long"},
  });
  // The argument is a pointer so that an absent value can be told from a JSON null, yet a list,
  // null and absence all end in the same error.
  const json::Value object = json::obj({{"dm", true}});
  const json::Value list = json::arr({1});
  const json::Value null;
  EXPECT_EQ(body_outcome(require_preferences_object(&object)), R"({"dm":true})");
  EXPECT_EQ(body_outcome(require_preferences_object(&list)), "! invalid preferences");
  EXPECT_EQ(body_outcome(require_preferences_object(&null)), "! invalid preferences");
  EXPECT_EQ(body_outcome(require_preferences_object(nullptr)), "! invalid preferences");
}

TEST(SharedChecks, CharacterPredicates) {
  struct Pred {
    bool got, want;
  };
  // Empty text passes is_code_chars and is_status_chars, so these say nothing about length and a
  // caller has to check for emptiness itself. Both bounds of is_digits_between are inclusive: 13
  // digits pass for 13 to 19, and 12 do not. Character sets differ in small ways: an emoji name
  // may hold an underscore but not a hyphen, and an audit action takes upper-case letters, not
  // lower-case ones.
  const Pred cases[] = {
      {is_code_chars(""), true},
      {is_code_chars("Ab_9-x"), true},
      {is_code_chars("a.b"), false},
      {is_code_chars("ç"), false},
      {is_status_chars("pending_review"), true},
      {is_status_chars("Pending"), false},
      {is_status_chars(""), true},
      {is_audit_action_chars("MEMBER_BAN_2"), true},
      {is_audit_action_chars("member"), false},
      {is_emoji_name_chars("party_1"), true},
      {is_emoji_name_chars("party-1"), false},
      {is_digits_between("4111111111111", 13, 19), true},
      {is_digits_between("411111111111", 13, 19), false},
      {is_digits_between("12a4", 3, 4), false},
      {is_digits_between("123", 3, 4), true},
      {is_digits_between(" 123", 3, 4), false},
      {is_digits_between("١٢٣", 3, 9), false},  // Arabic-Indic digits are no ASCII digits
      {contains_at_sign("a@b"), true},
      {contains_at_sign("@"), true},
      {contains_at_sign(""), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(SharedChecks, TextFilters) {
  // Each character that is not kept becomes one space, whatever its size in bytes, so é and the
  // slash leave two spaces and a three-byte character leaves one.
  EXPECT_EQ(sanitize_search_text("caf\u00e9/bar"), "caf  bar");  // eight characters in, eight out
  EXPECT_EQ(sanitize_search_text("a-b.c_d 9"), "a-b.c_d 9");
  EXPECT_EQ(sanitize_search_text("字\u00a0x"), "  x");

  // The result holds views into the input, so the input has to outlive it; string literals do.
  EXPECT_EQ(split_words("   a  \u3000 b   "), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(split_words("").empty());
  EXPECT_TRUE(split_words(" \t ").empty());
  EXPECT_EQ(split_words("one"), (std::vector<std::string_view>{"one"}));

  // Characters outside the set are dropped and not replaced, and the underscore is among them:
  // "çağ_1" leaves "a1".
  EXPECT_EQ(keep_slug_chars("my tag!-2"), "mytag-2");
  EXPECT_EQ(keep_slug_chars("çağ_1"), "a1");

  const std::string long_tag = "abcdefghij-klmnopqrst_uvwxyz-abcdefghij-klmno";  // 45 characters
  ASSERT_EQ(long_tag.size(), 45u);
  // Unlike keep_slug_chars, this keeps underscores. A tag left empty by the filter disappears, as
  // "###" does, and a long one is cut to 32 characters instead of being refused.
  EXPECT_EQ(normalize_discovery_tags({"  Gaming ", "###", "Ünï code", long_tag}, 8),
            (std::vector<std::string>{"gaming", "ncode", long_tag.substr(0, 32)}));
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(std::string("t").append(std::to_string(i)));
  EXPECT_EQ(normalize_discovery_tags(ten, 8), (std::vector<std::string>(ten.begin(), ten.begin() + 8)));
  EXPECT_EQ(normalize_discovery_tags({"!!", "a", "??", "b", "c"}, 2), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(strip_hash_prefix("##ABC123"), "ABC123");
  EXPECT_EQ(strip_hash_prefix("ABC#"), "ABC#");
  EXPECT_EQ(strip_hash_prefix("###"), "");
}

TEST(SharedChecks, OptionalTexts) {
  using O = std::optional<std::string>;
  // Trimming only decides whether there is content here; the text comes back with its outer
  // spaces. trimmed_non_empty_ref below returns the trimmed part instead.
  EXPECT_EQ(non_empty_trimmed_opt("  a b  "), O("  a b  "));
  EXPECT_EQ(non_empty_trimmed_opt("   "), std::nullopt);
  EXPECT_EQ(non_empty_trimmed_opt(""), std::nullopt);
  EXPECT_EQ(non_empty_trimmed_opt(std::nullopt), std::nullopt);

  EXPECT_EQ(trimmed_non_empty_ref(" x "), OptText("x"));
  EXPECT_EQ(trimmed_non_empty_ref("\u00a0"), std::nullopt);
  EXPECT_EQ(trimmed_non_empty_ref(std::nullopt), std::nullopt);

  // Blank text stays a present but empty string, where the two helpers above report no value.
  EXPECT_EQ(trim_owned_opt("   "), O(""));
  EXPECT_EQ(trim_owned_opt("\u3000x\u00a0"), O("x"));
  EXPECT_EQ(trim_owned_opt(std::nullopt), std::nullopt);

  EXPECT_EQ(trim_lower_opt(" SPAM "), O("spam"));
  // Only ASCII letters are lowered, so İ stays as it is. The discovery tag uses full Unicode
  // lowering and gives a different result for the same letter.
  EXPECT_EQ(trim_lower_opt(" İ "), O("İ"));
  EXPECT_EQ(trim_lower_opt(std::nullopt), std::nullopt);

  EXPECT_EQ(slugify_opt(" My_Çool Tag-2 "), O("myooltag-2"));
  EXPECT_EQ(slugify_opt("_çğ "), O(""));
  EXPECT_EQ(slugify_opt(std::nullopt), std::nullopt);

  EXPECT_EQ(category_or_other(std::nullopt), "other");
  EXPECT_EQ(category_or_other("spam"), "spam");

  // The report category chain: trimmed and lower-cased, blank counts as absent.
  auto category = [](OptText in) {
    auto t = trim_lower_opt(in);
    // An empty string still counts as a present value, so it has to be cleared for the fallback to
    // apply.
    if (t && t->empty()) t.reset();
    return category_or_other(t);
  };
  EXPECT_EQ(category("   "), "other");
  EXPECT_EQ(category("SCAM"), "scam");

  // Without an explicit flag, ".gif" in any letter case decides, even in the middle of the
  // address. A given flag wins over the address in both directions.
  EXPECT_TRUE(is_gif_name(std::nullopt, "https://x/a.GIF?size=2"));
  EXPECT_TRUE(is_gif_name(std::nullopt, "https://x/a.gif/b.png"));
  EXPECT_FALSE(is_gif_name(std::nullopt, "https://x/a.png"));
  EXPECT_FALSE(is_gif_name(false, "https://x/a.gif"));
  EXPECT_TRUE(is_gif_name(true, "https://x/a.png"));
}

TEST(ServerChecks, NamesIdsAndKinds) {
  // Trimming and letter case differ by check. App ids and target kinds are not trimmed, so " app"
  // fails. A channel type is matched without regard to case but returned as typed, while extension
  // ids and role colors come back in lower case. A command name loses one leading slash and no
  // space after it, so "//ping" and "/ ping" fail. Its limit is 32 characters, not bytes: 32 times
  // ç is 64 bytes and passes. A combining accent is no letter, so é has to be the single
  // precomposed character.
  expect_all({
      {outcome(validate_app_id("my-app_2")), "my-app_2"},
      {outcome(validate_app_id("MyApp")), "MyApp"},
      {outcome(validate_app_id(" app")), "! invalid app id"},
      {outcome(validate_app_id(repeat("a", 64))), repeat("a", 64)},
      {outcome(validate_app_id(repeat("a", 65))), "! invalid app id"},
      {outcome(validate_app_id("uygulamağ")), "! invalid app id"},
      {outcome(validate_app_id("")), "! invalid app id"},

      {outcome(parse_target_kind("roles")), "roles"},
      {outcome(parse_target_kind("members")), "members"},
      {outcome(parse_target_kind("Roles")), "! invalid target kind"},
      {outcome(parse_target_kind("role")), "! invalid target kind"},
      {outcome(parse_target_kind(" members")), "! invalid target kind"},
      {outcome(parse_target_kind("members ")), "! invalid target kind"},

      {outcome(normalize_role_color("FFAA00")), "#ffaa00"},
      {outcome(normalize_role_color("#FFAA00")), "#ffaa00"},
      {outcome(normalize_role_color("##FFAA00")), "#ffaa00"},
      {outcome(normalize_role_color("  #FFAA00 ")), "#ffaa00"},
      {outcome(normalize_role_color("ABC")), "! invalid role color"},
      {outcome(normalize_role_color("FFAG00")), "! invalid role color"},
      {outcome(normalize_role_color("FFAA000")), "! invalid role color"},
      {outcome(normalize_role_color("")), "! invalid role color"},

      {outcome(validate_channel_type("VOICE")), "VOICE"},
      {outcome(validate_channel_type(" Voice ")), "Voice"},
      {outcome(validate_channel_type(" text ")), "text"},
      {outcome(validate_channel_type("announcement")), "announcement"},
      {outcome(validate_channel_type("thread")), "! invalid channel type"},
      {outcome(validate_channel_type("categories")), "! invalid channel type"},
      {outcome(validate_channel_type("")), "! invalid channel type"},
      {outcome(validate_channel_type("  ")), "! invalid channel type"},

      {outcome(validate_extension_id("  My-Ext ")), "my-ext"},
      {outcome(validate_extension_id("a")), "! invalid extensionId"},
      {outcome(validate_extension_id("ab")), "ab"},
      {outcome(validate_extension_id("my_ext")), "! invalid extensionId"},
      {outcome(validate_extension_id(repeat("a", 64))), repeat("a", 64)},
      {outcome(validate_extension_id(repeat("a", 65))), "! invalid extensionId"},

      {outcome(validate_command_name("/ping")), "ping"},
      {outcome(validate_command_name("  /ping ")), "ping"},
      {outcome(validate_command_name("//ping")), "! invalid command name"},
      {outcome(validate_command_name("/")), "! invalid command name"},
      {outcome(validate_command_name("/ ping")), "! invalid command name"},
      {outcome(validate_command_name("ping-pong_2")), "ping-pong_2"},
      {outcome(validate_command_name("çğıİöşü")), "çğıİöşü"},
      {outcome(validate_command_name("Şarkı")), "Şarkı"},
      {outcome(validate_command_name(repeat("ç", 32))), repeat("ç", 32)},
      {outcome(validate_command_name(repeat("ç", 33))), "! invalid command name"},
      {outcome(validate_command_name("ping!")), "! invalid command name"},
      {outcome(validate_command_name("e\u0301")), "! invalid command name"},  // combining accent
      {outcome(validate_command_name("\u00e9")), "\u00e9"},                   // precomposed
      {outcome(validate_command_name("")), "! invalid command name"},
  });
}

TEST(ServerChecks, RolePermissions) {
  // The full table of names has to stay under the count limit, as 30 entries are already refused.
  const std::vector<std::string> all(kRolePermissionNames.begin(), kRolePermissionNames.end());
  EXPECT_EQ(validate_role_permissions(all).value(), all);
  // The count is taken before duplicates are merged: these 30 equal names would shrink to one, yet
  // they are too many. The next case shows that the count is also checked before the names.
  const std::vector<std::string> thirty(30, "SPEAK");
  EXPECT_EQ(outcome(validate_role_permissions(thirty)), "! too many permissions");
  std::vector<std::string> thirty_bad(30, "nope");
  EXPECT_EQ(outcome(validate_role_permissions(thirty_bad)), "! too many permissions");
  // Entries are trimmed and upper-cased before duplicates are removed, and the first appearance
  // sets the order.
  EXPECT_EQ(outcome(validate_role_permissions(std::vector<std::string>{" send_messages ", "SEND_MESSAGES", "speak"})),
            "[SEND_MESSAGES,SPEAK]");
  EXPECT_EQ(outcome(validate_role_permissions(std::vector<std::string>{"SEND MESSAGES"})), "! invalid permission");
  // One bad entry refuses the whole list, and a blank one counts as bad instead of being skipped.
  EXPECT_EQ(outcome(validate_role_permissions(std::vector<std::string>{"SPEAK", "", "nope"})), "! invalid permission");
  EXPECT_EQ(outcome(validate_role_permissions(std::vector<std::string>{})), "[]");
}

TEST(ServerChecks, PercentEncoding) {
  // A dot is escaped although URL rules leave it unreserved, while the tilde stays. A space
  // becomes %20 and not a plus sign, and non-ASCII text is escaped byte by byte, so ç gives
  // %C3%A7.
  expect_all({
      {query_encode("AZaz09-._~"), "AZaz09-%2E_~"},
      {query_encode("wait.."), "wait%2E%2E"},
      {query_encode("a b"), "a%20b"},
      {query_encode("/"), "%2F"},
      {query_encode("+"), "%2B"},
      {query_encode("ç"), "%C3%A7"},
      {query_encode("100%"), "100%25"},
      {query_encode("*!"), "%2A%21"},
      {query_encode(""), ""},
  });
}

std::string discovery(const DiscoveryQuery& q) { return outcome(build_discovery_query(q)); }

TEST(ServerChecks, DiscoveryQuery) {
  // Limit and offset are present even for an empty query, with defaults 24 and 0; the other
  // parameters follow in a fixed order.
  const std::string base = "/discovery/servers?limit=24&offset=0";
  // Numbers are pulled into range, not refused: limit to 1 through 48, offset to at most 500,
  // min_members to at most 20000. Values that filter nothing are left out, such as min_members 0
  // or max_members from 20000 up, but max_members 0 is sent. The tag limit of 32 characters
  // applies after lowering: İ becomes i plus a combining dot, so 16 of them make exactly 32 and
  // pass, and 20 make 40. With several bad fields, the first error in the order search, category,
  // tag, sort is reported.
  expect_all({
      {discovery({}), base},
      {discovery({.limit = 0}), "/discovery/servers?limit=1&offset=0"},
      {discovery({.limit = 100}), "/discovery/servers?limit=48&offset=0"},
      {discovery({.offset = 9999}), "/discovery/servers?limit=24&offset=500"},
      {discovery({.q = repeat("a", 80)}), base + "&q=" + repeat("a", 80)},
      {discovery({.q = repeat("a", 81)}), "! search too long"},
      {discovery({.q = "   "}), base},
      {discovery({.q = " a b/c "}), base + "&q=a%20b%2Fc"},
      {discovery({.category = "Gaming"}), "! invalid category"},
      {discovery({.category = repeat("a", 40)}), base + "&category=" + repeat("a", 40)},
      {discovery({.category = repeat("a", 41)}), "! invalid category"},
      {discovery({.category = " my_cat-2 "}), base + "&category=my_cat-2"},
      {discovery({.tag = "##GaMing"}), base + "&tag=gaming"},
      {discovery({.tag = "#"}), base},
      {discovery({.tag = "# word"}), base + "&tag=%20word"},
      {discovery({.tag = repeat("a", 32)}), base + "&tag=" + repeat("a", 32)},
      {discovery({.tag = repeat("a", 33)}), "! tag too long"},
      {discovery({.tag = repeat("\u0130", 16)}), base + "&tag=" + repeat("i%CC%87", 16)},
      {discovery({.tag = repeat("\u0130", 20)}), "! tag too long"},  // 40 characters once lowered
      {discovery({.tag = "İstanbul"}), base + "&tag=i%CC%87stanbul"},
      {discovery({.tag = "ΟΔΟΣ"}), base + "&tag=%CE%BF%CE%B4%CE%BF%CF%82"},
      {discovery({.min_members = 0}), base},
      {discovery({.min_members = 50000}), base + "&min_members=20000"},
      {discovery({.max_members = 20000}), base},
      {discovery({.max_members = 50000}), base},
      {discovery({.max_members = 0}), base + "&max_members=0"},
      {discovery({.min_members = 500, .max_members = 100}), base + "&min_members=500&max_members=100"},
      {discovery({.sort = " newest "}), base + "&sort=newest"},
      {discovery({.sort = "Newest"}), "! invalid sort"},
      {discovery({.sort = "   "}), base},
      {discovery({.verified_only = false}), base},
      {discovery({.verified_only = true}), base + "&verifiedOnly=true"},
      {discovery({.q = repeat("a", 81), .category = "BAD", .tag = repeat("a", 40), .sort = "x"}), "! search too long"},
      {discovery({.category = "BAD", .tag = repeat("a", 40), .sort = "x"}), "! invalid category"},
      {discovery({.tag = repeat("a", 40), .sort = "x"}), "! tag too long"},
      {discovery({.limit = 10,
                  .offset = 20,
                  .q = "q",
                  .category = "c",
                  .tag = "t",
                  .min_members = 1,
                  .max_members = 2,
                  .sort = "score",
                  .verified_only = true}),
       "/discovery/servers?limit=10&offset=20&q=q&category=c&tag=t&min_members=1&max_members=2&sort=score"
       "&verifiedOnly=true"},
  });
}

// The tag is lowered by the root locale's rules whatever the process's default locale is.
TEST(ServerChecks, DiscoveryTagUnderTurkishLocale) {
  UErrorCode err = U_ZERO_ERROR;
  // Copied into a string before the default changes, so that the old name is at hand for the
  // restore below.
  const std::string saved = uloc_getDefault();
  uloc_setDefault("tr_TR", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  const std::string base = "/discovery/servers?limit=24&offset=0";
  EXPECT_EQ(discovery({.tag = "İstanbul"}), base + "&tag=i%CC%87stanbul");
  EXPECT_EQ(discovery({.tag = "ISPARTA"}), base + "&tag=isparta");
  // The last letter becomes the final sigma, %CF%82, because lowering looks at its place in the
  // word.
  EXPECT_EQ(discovery({.tag = "ΟΔΟΣ"}), base + "&tag=%CE%BF%CE%B4%CE%BF%CF%82");
  // The checks above are EXPECTs, so a mismatch still reaches this line. Without it, later tests
  // in the same process would run under the Turkish default.
  uloc_setDefault(saved.c_str(), &err);
}

TEST(ServerChecks, AssetUrls) {
  auto url = [](std::string_view u) { return outcome(validate_asset_url(u, "emoji")); };
  const std::string a = "! invalid emoji url";
  const std::string b = "! emoji url must be https or /uploads/";
  expect_all({
      {url("/uploads/"), "/uploads/"},
      {url(" /uploads/a/b.png "), "/uploads/a/b.png"},
      {url("/uploads/../x.png"), a},
      {url("/uploads/a\\b.png"), a},
      {url("/UPLOADS/a.png"), b},
      {url("uploads/a.png"), b},
      {url("https://" + repeat("a", 2041)), a},  // 2049 bytes
      {url("https://" + repeat("a", 2040)), "https://" + repeat("a", 2040)},
      {url("javascript:alert(1)"), a},
      {url("JavaScript:alert(1)"), a},
      {url("DATA:text/html,x"), a},
      {url("data:"), a},
      {url("data:xy"), a},
      {url("file:///etc/passwd"), a},
      {url("blob:https://x"), a},
      {url("ftp://x/a.png"), b},
      {url("http://x/a.png"), b},
      {url("abcd"), b},
      {url("https://x/a b.png"), a},
      {url("https://x/a\tb.png"), "https://x/a\tb.png"},
      {url("https://x/a\nb.png"), a},
      {url(std::string("https://x/a\0b", 13)), a},
      {url("   "), a},
      {url(""), a},
      {url("HTTPS://X/A.PNG"), "HTTPS://X/A.PNG"},
      {url("https://"), "https://"},
      {url("https://x/../a\\b"), "https://x/../a\\b"},
  });
  // The second argument goes into the error text as it stands, so a label may contain a space.
  EXPECT_EQ(outcome(validate_asset_url("ftp://x", "role icon")), "! role icon url must be https or /uploads/");
  EXPECT_EQ(outcome(validate_asset_url("", "sound")), "! invalid sound url");
}

}  // namespace
}  // namespace veltrom::ops
