// profile_fetch and profile_upload_asset as the page calls them, against the local fake of the
// service: every operation's request, the operations' checks, the reader's texts, the frame and
// the image upload.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/profile_cmds.hpp"
#include "fetch_fixture.hpp"
#include "session/session_manager.hpp"

namespace veltrom::test {
namespace {

// Names the command once for the suite. The ok and err calls below still pass the command name
// themselves, and ProfileUpload, which inherits this constructor's choice, passes a different one.
class ProfileFetch : public FetchTest {
 protected:
  ProfileFetch() : FetchTest("profile_fetch") {}
};

// One accepted call for each of the 51 operations, pinning method, path, query and body. The
// inputs also carry stray blanks, mixed case and unknown members, so a row shows what is
// normalised on the way as well as where the request goes.
TEST_F(ProfileFetch, EveryOperationSendsItsRequest) {
  // The left string is the operation, the right one the request, with "-" where no body is
  // expected; a POST without arguments still sends "{}". Body keys appear sorted, even inside
  // nested objects. Names, codes and kinds are trimmed, but bio and password keep their blanks, as
  // in " hi " and " pw ". Unknown members such as "anything" are dropped, and so is the sku of a
  // "boosts" checkout. plusQuote adds its kind and sku itself. The month "+5" passes because it
  // has two characters and reads as 5.
  check({
      {R"({"getMe":{}})", "GET /users/me -"},
      {R"({"getUser":{"userId":5}})", "GET /users/5 -"},
      {R"({"updateUser":{"userId":5,"displayName":" Ada ","bio":" hi ","bannerColor":"#a1b2c3",
           "privacySettings":{"z":1,"a":[true]},"uiTheme":" Aura "}})",
       R"(PUT /users/5 {"bannerColor":"#A1B2C3","bio":" hi ","displayName":"Ada","privacySettings":{"a":[true],"z":1},"uiTheme":"aura"})"},
      {R"({"changeUsername":{"username":" User_01 ","acknowledgeCooldown":false}})",
       R"(PATCH /users/me/username {"acknowledgeCooldown":false,"username":"user_01"})"},
      {R"({"changeDiscriminator":{"discriminator":" 0042 "}})",
       R"(PATCH /users/me/discriminator {"discriminator":"0042"})"},
      {R"({"deleteAvatar":{"userId":1}})", "DELETE /users/1/avatar -"},
      {R"({"deleteBanner":{"userId":1}})", "DELETE /users/1/banner -"},
      {R"({"getProfileAppearance":{}})", "GET /users/me/profile-appearance -"},
      {R"({"putProfileAppearance":{"appearance":{"effect":"glow"}}})",
       R"(PUT /users/me/profile-appearance {"appearance":{"effect":"glow"}})"},
      {R"({"listBlocks":{"anything":1}})", "GET /blocks -"},
      {R"({"unblockUser":{"userId":9}})", "DELETE /blocks/9 -"},
      {R"({"listSessions":{"current":42}})", "GET /users/me/sessions?current=42 -"},
      {R"({"revokeSession":{"sessionId":3}})", "DELETE /users/me/sessions/3 -"},
      {R"({"forgetSession":{"sessionId":3}})", "POST /users/me/sessions/3/forget {}"},
      {R"({"revokeOtherSessions":{"keepSessionId":9}})", R"(DELETE /users/me/sessions/others {"keepSessionId":9})"},
      {R"({"revokeManySessions":{"sessionIds":[3,4],"currentSessionId":7}})",
       R"(POST /users/me/sessions/revoke-many {"currentSessionId":7,"sessionIds":[3,4]})"},
      {R"({"loginActivity":{}})", "GET /users/me/login-activity?limit=30 -"},
      {R"({"exportMyData":{}})", "GET /users/me/export -"},
      {R"({"emailChangeRequest":{"newEmail":" a@b.c ","password":" pw "}})",
       R"(POST /users/me/email/change-request {"newEmail":"a@b.c","password":" pw "})"},
      {R"({"emailChangeConfirm":{"code":" 123456 "}})", R"(POST /users/me/email/change-confirm {"code":"123456"})"},
      {R"({"phoneRequest":{"phone":" +90 555 000 "}})", R"(POST /users/me/phone/request {"phone":"+90 555 000"})"},
      {R"({"phoneConfirm":{"code":"1234"}})", R"(POST /users/me/phone/confirm {"code":"1234"})"},
      {R"({"scheduleDelete":{"password":"","confirmPhrase":"DELETE"}})",
       R"(POST /users/me/delete {"confirmPhrase":"DELETE","password":""})"},
      {R"({"cancelDelete":{"x":1}})", "POST /users/me/delete/cancel {}"},
      {R"({"unlinkOauth":{"provider":" Google "}})", "POST /users/me/oauth/google/unlink {}"},
      {R"({"startOauthLink":{"provider":"APPLE"}})", "POST /auth/oauth/apple/link {}"},
      {R"({"veltromXCheckout":{"kind":" Boosts ","boostCount":3,"sku":"any thing"}})",
       R"(POST /billing/checkout {"boostCount":3,"kind":"boosts"})"},
      {R"({"vakifbankEnroll":{"orderId":8,"pan":"4111111111111111","expiryMonth":"+5","expiryYear":"29","cvv":"123"}})",
       R"(POST /billing/vakifbank/enroll {"cvv":"123","expiryMonth":"+5","expiryYear":"29","orderId":8,"pan":"4111111111111111"})"},
      {R"({"plusRedeem":{"code":" AB CD "}})", R"(POST /billing/plus/redeem {"code":"AB CD"})"},
      {R"({"plusQuote":{"promoCode":" SPRING 24 "}})",
       R"(POST /billing/quote {"kind":"quarnel_plus","promoCode":"SPRING 24","sku":"quarnel_plus"})"},
      {R"({"listSavedMessages":{}})", "GET /users/me/saved-messages?limit=50 -"},
      {R"({"voiceToken":{"kind":" Channel ","targetId":12}})", R"(POST /voice/token {"kind":"channel","targetId":12})"},
      {R"({"unsaveMessage":{"messageId":77}})", "DELETE /users/me/saved-messages/77 -"},
      {R"({"getPushPreferences":{}})", "GET /push/preferences -"},
      {R"({"updatePushPreferences":{"patch":{"serverDefaultLevel":"none","calls":false}}})",
       R"(PATCH /push/preferences {"calls":false,"serverDefaultLevel":"none"})"},
      {R"({"listCallHistory":{}})", "GET /users/me/call-history -"},
      {R"({"deleteCallHistory":{}})", "DELETE /users/me/call-history -"},
      {R"({"getSubscription":{"extra":true}})", "GET /subscription -"},
      {R"({"claimDailyPlusOffer":{}})", "POST /subscription/daily-offer {}"},
      {R"({"getSubscriptionPlans":{}})", "GET /subscription/plans -"},
      {R"({"getReferralMe":{}})", "GET /referral/me -"},
      {R"({"ensureReferral":{}})", "POST /referral/ensure {}"},
      {R"({"cancelSubscription":{}})", "POST /subscription/cancel {}"},
      {R"({"listCustomThemes":{}})", "GET /users/me/custom-themes -"},
      {R"({"createCustomTheme":{"name":" Dark ","document":null}})",
       R"(POST /users/me/custom-themes {"document":null,"name":"Dark"})"},
      {R"({"updateCustomTheme":{"themeId":" t1 ","name":"N","document":{"b":2,"a":1}}})",
       R"(PATCH /users/me/custom-themes/t1 {"document":{"a":1,"b":2},"name":"N"})"},
      {R"({"activateCustomTheme":{"themeId":"t_1-A"}})", "POST /users/me/custom-themes/t_1-A/activate {}"},
      {R"({"duplicateCustomTheme":{"themeId":"t1"}})", "POST /users/me/custom-themes/t1/duplicate {}"},
      {R"({"deleteCustomTheme":{"themeId":"t1"}})", "DELETE /users/me/custom-themes/t1 -"},
      {R"({"updateStatus":{"userId":5,"status":" DND ","customStatus":""}})",
       R"(PATCH /users/5/status {"customStatus":"","status":"dnd"})"},
      {R"({"requestPasswordReset":{"email":" @ "}})", R"(POST /auth/forgot-password {"email":"@"})"},
  });
  // Nothing derives the rows above from the operation table, so this count is what fails when an
  // operation is added or removed. A new operation then needs its row here and its place in
  // kAllNames.
  EXPECT_EQ(commands::profile_ops().ops.size(), 51u);
}

// Pins the limits and the order of the checks for profile, user name, discriminator, appearance
// and status. Most limits are tested on both sides, with the longest accepted text beside one that
// is a single character longer.
TEST_F(ProfileFetch, ProfileAndStatusChecks) {
  // Exactly the longest display name; the rows append one more "a" inside the JSON text to get
  // 101.
  const std::string a100(100, 'a');
  // The display name is measured after trimming, so 100 letters with four blanks around them pass.
  // The bio is measured as given: 499 letters and one blank make 500 and are sent with the blank.
  // A null member is left out of the body, whereas a blank bannerColor is sent as null, so the two
  // inputs ask for different things. A user name takes 2 to 32 characters and refuses dots,
  // hyphens and non-ASCII letters. A discriminator is exactly four ASCII digits; full-width digits
  // fail.
  check({
      {R"({"getUser":{"userId":0}})", "! invalid input: invalid userId"},
      {R"({"deleteBanner":{"userId":-5}})", "! invalid input: invalid userId"},
      {R"({"updateUser":{"userId":1}})", "PUT /users/1 {}"},
      {R"({"updateUser":{"userId":1,"displayName":null,"bio":null,"bannerColor":null,"privacySettings":null,"uiTheme":null}})",
       "PUT /users/1 {}"},
      {R"({"updateUser":{"userId":0,"displayName":")" + a100 + R"(a"}})", "! invalid input: invalid userId"},
      {R"({"updateUser":{"userId":1,"displayName":"  )" + a100 + R"(  "}})",
       R"(PUT /users/1 {"displayName":")" + a100 + R"("})"},
      {R"({"updateUser":{"userId":1,"displayName":")" + a100 + R"(a","uiTheme":"dark"}})",
       "! invalid input: displayName too long"},
      {R"({"updateUser":{"userId":1,"displayName":"   "}})", R"(PUT /users/1 {"displayName":""})"},
      {R"({"updateUser":{"userId":1,"bio":")" + std::string(499, 'b') + R"( "}})",
       R"(PUT /users/1 {"bio":")" + std::string(499, 'b') + R"( "})"},
      {R"({"updateUser":{"userId":1,"bio":")" + std::string(501, 'b') + R"("}})", "! invalid input: bio too long"},
      // The banner colour is sent upper-cased behind one "#"; blank is null.
      {R"({"updateUser":{"userId":1,"bannerColor":"  "}})", R"(PUT /users/1 {"bannerColor":null})"},
      {R"({"updateUser":{"userId":1,"bannerColor":"abcdef"}})", R"(PUT /users/1 {"bannerColor":"#ABCDEF"})"},
      {R"({"updateUser":{"userId":1,"bannerColor":"##AbCdEf"}})", R"(PUT /users/1 {"bannerColor":"#ABCDEF"})"},
      {R"({"updateUser":{"userId":1,"bannerColor":"#abc"}})", "! invalid input: invalid bannerColor"},
      {R"({"updateUser":{"userId":1,"bannerColor":"#12345g"}})", "! invalid input: invalid bannerColor"},
      {R"({"updateUser":{"userId":1,"bannerColor":"#"}})", "! invalid input: invalid bannerColor"},
      {R"({"updateUser":{"userId":1,"bannerColor":"#abcdef0"}})", "! invalid input: invalid bannerColor"},
      {R"({"updateUser":{"userId":1,"bannerColor":"# abcdef"}})", "! invalid input: invalid bannerColor"},
      {R"({"updateUser":{"userId":1,"privacySettings":7}})", R"(PUT /users/1 {"privacySettings":7})"},
      {R"({"updateUser":{"userId":1,"uiTheme":"CUSTOM"}})", R"(PUT /users/1 {"uiTheme":"custom"})"},
      {R"({"updateUser":{"userId":1,"uiTheme":""}})", "! invalid input: invalid uiTheme"},
      // User names and discriminators.
      {R"({"changeUsername":{"username":"ab","acknowledgeCooldown":true}})",
       R"(PATCH /users/me/username {"acknowledgeCooldown":true,"username":"ab"})"},
      {R"({"changeUsername":{"username":")" + std::string(32, 'z') + R"(","acknowledgeCooldown":true}})",
       R"(PATCH /users/me/username {"acknowledgeCooldown":true,"username":")" + std::string(32, 'z') + R"("})"},
      {R"({"changeUsername":{"username":"a","acknowledgeCooldown":true}})", "! invalid input: invalid username"},
      {R"({"changeUsername":{"username":")" + std::string(33, 'z') + R"(","acknowledgeCooldown":true}})",
       "! invalid input: invalid username"},
      {R"({"changeUsername":{"username":"a.b","acknowledgeCooldown":true}})", "! invalid input: invalid username"},
      {R"({"changeUsername":{"username":"a-b","acknowledgeCooldown":true}})", "! invalid input: invalid username"},
      {R"({"changeUsername":{"username":"çağ","acknowledgeCooldown":true}})", "! invalid input: invalid username"},
      {R"({"changeDiscriminator":{"discriminator":"42"}})", "! invalid input: invalid discriminator"},
      {R"({"changeDiscriminator":{"discriminator":"12345"}})", "! invalid input: invalid discriminator"},
      {R"({"changeDiscriminator":{"discriminator":"12a4"}})", "! invalid input: invalid discriminator"},
      {R"({"changeDiscriminator":{"discriminator":"１２３４"}})", "! invalid input: invalid discriminator"},
      {R"({"putProfileAppearance":{"appearance":null}})", R"(PUT /users/me/profile-appearance {"appearance":null})"},
      {R"({"updateStatus":{"userId":1,"status":"away"}})", "! invalid input: invalid status"},
      {R"({"updateStatus":{"userId":1,"status":"idle","customStatus":null}})",
       R"(PATCH /users/1/status {"status":"idle"})"},
      {R"({"updateStatus":{"userId":1,"status":"online","customStatus":")" + std::string(128, 's') + R"("}})",
       R"(PATCH /users/1/status {"customStatus":")" + std::string(128, 's') + R"(","status":"online"})"},
      {R"({"updateStatus":{"userId":1,"status":"online","customStatus":")" + std::string(129, 's') + R"("}})",
       "! invalid input: customStatus too long"},
  });
}

// Pins how identifiers, lists of identifiers and page limits are treated at their edges. A bad
// required identifier is an error, a bad optional one is silently left out, and a limit out of
// range is moved to the nearest bound.
TEST_F(ProfileFetch, SessionListsAndLimits) {
  // The bracket stays open on purpose: rows close the list with "]" for 200 identifiers or with
  // ",0]" for 201.
  std::string ids200 = "[1";
  // Starts at 2 because the text already holds the 1, which gives 200 identifiers in all.
  for (int i = 2; i <= 200; ++i) {
    ids200 += ',';
    ids200 += std::to_string(i);
  }
  // A current or currentSessionId of zero or less is dropped, while keepSessionId of -1 is
  // refused. The length of sessionIds is checked before its members: 201 entries ending in 0
  // answer "invalid sessionIds", but the short list 5, 0, -3 answers "invalid sessionId". Repeats
  // such as 5, 5 are sent unchanged. Limits are held within 1 to 100, so 0 becomes 1 and
  // 4294967295, the largest u32, becomes 100 without wrapping. A null limit counts as absent and
  // gives the default, 50 for saved messages.
  check({
      {R"({"listSessions":{}})", "GET /users/me/sessions -"},
      {R"({"listSessions":{"current":null}})", "GET /users/me/sessions -"},
      {R"({"listSessions":{"current":0}})", "GET /users/me/sessions -"},
      {R"({"listSessions":{"current":-5}})", "GET /users/me/sessions -"},
      {R"({"unblockUser":{"userId":0}})", "! invalid input: invalid userId"},
      {R"({"revokeSession":{"sessionId":0}})", "! invalid input: invalid sessionId"},
      {R"({"forgetSession":{"sessionId":-1}})", "! invalid input: invalid sessionId"},
      {R"({"revokeOtherSessions":{"keepSessionId":-1}})", "! invalid input: invalid keepSessionId"},
      {R"({"unsaveMessage":{"messageId":0}})", "! invalid input: invalid messageId"},
      {R"({"revokeManySessions":{"sessionIds":[]}})", "! invalid input: invalid sessionIds"},
      {R"({"revokeManySessions":{"sessionIds":)" + ids200 + "]}}",
       R"(POST /users/me/sessions/revoke-many {"sessionIds":)" + ids200 + "]}"},
      {R"({"revokeManySessions":{"sessionIds":)" + ids200 + ",0]}}", "! invalid input: invalid sessionIds"},
      {R"({"revokeManySessions":{"sessionIds":[5,0,-3]}})", "! invalid input: invalid sessionId"},
      {R"({"revokeManySessions":{"sessionIds":[5,5],"currentSessionId":0}})",
       R"(POST /users/me/sessions/revoke-many {"sessionIds":[5,5]})"},
      {R"({"revokeManySessions":{"sessionIds":[5],"currentSessionId":-1}})",
       R"(POST /users/me/sessions/revoke-many {"sessionIds":[5]})"},
      {R"({"loginActivity":{"limit":0}})", "GET /users/me/login-activity?limit=1 -"},
      {R"({"loginActivity":{"limit":1}})", "GET /users/me/login-activity?limit=1 -"},
      {R"({"loginActivity":{"limit":100}})", "GET /users/me/login-activity?limit=100 -"},
      {R"({"loginActivity":{"limit":101}})", "GET /users/me/login-activity?limit=100 -"},
      {R"({"loginActivity":{"limit":4294967295}})", "GET /users/me/login-activity?limit=100 -"},
      {R"({"listSavedMessages":{"limit":null}})", "GET /users/me/saved-messages?limit=50 -"},
      {R"({"listSavedMessages":{"limit":0}})", "GET /users/me/saved-messages?limit=1 -"},
      {R"({"listSavedMessages":{"limit":7}})", "GET /users/me/saved-messages?limit=7 -"},
      {R"({"listSavedMessages":{"limit":101}})", "GET /users/me/saved-messages?limit=100 -"},
  });
}

// Covers e-mail and phone changes, account deletion, linked providers and password reset. The
// e-mail limit is counted in bytes, which is why two differently built long addresses are needed.
TEST_F(ProfileFetch, AccountSecurityChecks) {
  // 252 bytes + "@" + 1 = 254 bytes.
  const std::string e254 = std::string(252, 'e') + "@x";
  // 127 two-byte letters and the "@" make 255 bytes but only 128 characters. The address is one
  // byte over the limit, so a check that counted characters would wrongly let it through.
  std::string e255_two_byte;
  for (int i = 0; i < 127; ++i) e255_two_byte += "é";
  e255_two_byte += "@";
  // The e-mail is checked before the password: "bad" with a 129-character password reports the
  // e-mail. Passwords may have 128 characters. The two confirmation codes differ in length: the
  // e-mail code may have 32 characters, while 13 are already too many for the phone code. A phone
  // text needs 8 to 20 characters, and its content is not limited to digits, as the row with
  // letters shows. Both members of scheduleDelete are optional, so an empty call sends "{}".
  check({
      {R"({"emailChangeRequest":{"newEmail":")" + e254 + R"("}})",
       R"(POST /users/me/email/change-request {"newEmail":")" + e254 + R"("})"},
      {R"({"emailChangeRequest":{"newEmail":")" + e254 + R"(x"}})", "! invalid input: invalid email"},
      {R"({"emailChangeRequest":{"newEmail":")" + e255_two_byte + R"("}})", "! invalid input: invalid email"},
      {R"({"emailChangeRequest":{"newEmail":"   "}})", "! invalid input: invalid email"},
      {R"({"emailChangeRequest":{"newEmail":"no-at-sign"}})", "! invalid input: invalid email"},
      // An empty password is left out (scheduleDelete sends it).
      {R"({"emailChangeRequest":{"newEmail":"a@b","password":""}})",
       R"(POST /users/me/email/change-request {"newEmail":"a@b"})"},
      {R"({"emailChangeRequest":{"newEmail":"a@b","password":")" + std::string(128, 'p') + R"("}})",
       R"(POST /users/me/email/change-request {"newEmail":"a@b","password":")" + std::string(128, 'p') + R"("})"},
      {R"({"emailChangeRequest":{"newEmail":"a@b","password":")" + std::string(129, 'p') + R"("}})",
       "! invalid input: password too long"},
      {R"({"emailChangeRequest":{"newEmail":"bad","password":")" + std::string(129, 'p') + R"("}})",
       "! invalid input: invalid email"},
      {R"({"emailChangeConfirm":{"code":")" + std::string(32, '1') + R"("}})",
       R"(POST /users/me/email/change-confirm {"code":")" + std::string(32, '1') + R"("})"},
      {R"({"emailChangeConfirm":{"code":")" + std::string(33, '1') + R"("}})", "! invalid input: invalid code"},
      {R"({"phoneConfirm":{"code":")" + std::string(13, '1') + R"("}})", "! invalid input: invalid code"},
      {R"({"phoneConfirm":{"code":"  "}})", "! invalid input: invalid code"},
      {R"({"phoneRequest":{"phone":" 12345678 "}})", R"(POST /users/me/phone/request {"phone":"12345678"})"},
      {R"({"phoneRequest":{"phone":"abcdefghij0123456789"}})",
       R"(POST /users/me/phone/request {"phone":"abcdefghij0123456789"})"},
      {R"({"phoneRequest":{"phone":"1234567"}})", "! invalid input: invalid phone"},
      {R"({"phoneRequest":{"phone":")" + std::string(21, '1') + R"("}})", "! invalid input: invalid phone"},
      {R"({"scheduleDelete":{}})", "POST /users/me/delete {}"},
      {R"({"scheduleDelete":{"password":" pw ","confirmPhrase":null}})",
       R"(POST /users/me/delete {"password":" pw "})"},
      {R"({"unlinkOauth":{"provider":"  "}})", "! invalid input: invalid provider"},
      {R"({"startOauthLink":{"provider":"github"}})", "! invalid input: invalid provider"},
      {R"({"requestPasswordReset":{"email":"nobody"}})", "! invalid input: invalid email"},
  });
}

// Many rows carry several faults at once, so the text that comes back shows which check runs
// first. Reordering the checks in the command changes these answers even when each check still
// works.
TEST_F(ProfileFetch, BillingChecksInTheirOrder) {
  // Long enough to be accepted only if 64 characters are allowed in a promo code.
  const std::string promo64(64, 'P');
  // The prefix has 12 characters and the filler 52, which makes 64. The prefix also brings in the
  // colon, hyphen, digit and underscore that an sku may hold; a dot or a blank is refused below.
  const std::string sku64 = "plus:year-1_" + std::string(52, 'x');
  // The braces, key, colon and quotes take 8 bytes, so 8,184 letters fill the object to exactly
  // the limit. The refused row below uses one letter more.
  std::string invoice_8192 = R"({"n":")" + std::string(8192 - 8, 'i') + R"("})";  // 8,192 bytes written
  // The order for a checkout is kind, then boostCount or sku depending on the kind, then promo
  // code, then invoice size. "gift" with three more faults therefore reports the kind, and a bad
  // promo code wins over a 9,000-letter invoice. boostCount runs from 1 to 100 and is not looked
  // at for "quarnel_plus". A blank promo code is left out here but refused by plusQuote. Card
  // numbers have 13 to 19 digits without blanks, month and year two characters each, and the cvv
  // three or four.
  check({
      {R"({"veltromXCheckout":{"kind":"boosts"}})", "! invalid input: invalid boostCount"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":0}})", "! invalid input: invalid boostCount"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":101}})", "! invalid input: invalid boostCount"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":100,"promoCode":"   "}})",
       R"(POST /billing/checkout {"boostCount":100,"kind":"boosts"})"},
      {R"({"veltromXCheckout":{"kind":"quarnel_plus","sku":"  ","boostCount":0}})", "! invalid input: sku required"},
      {R"({"veltromXCheckout":{"kind":"quarnel_plus"}})", "! invalid input: sku required"},
      {R"({"veltromXCheckout":{"kind":"quarnel_plus","sku":")" + sku64 + R"(x"}})", "! invalid input: invalid sku"},
      {R"({"veltromXCheckout":{"kind":"quarnel_plus","sku":"a.b"}})", "! invalid input: invalid sku"},
      {R"({"veltromXCheckout":{"kind":"quarnel_plus","sku":"a b"}})", "! invalid input: invalid sku"},
      {R"({"veltromXCheckout":{"kind":"Quarnel_Plus","sku":")" + sku64 + R"(","promoCode":")" + promo64 +
           R"(","invoiceProfile":{}}})",
       R"(POST /billing/checkout {"invoiceProfile":{},"kind":"quarnel_plus","promoCode":")" + promo64 + R"(","sku":")" +
           sku64 + R"("})"},
      {R"({"veltromXCheckout":{"kind":"gift","boostCount":0,"sku":"a.b","promoCode":"a b"}})",
       "! invalid input: unsupported checkout kind"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":1,"promoCode":"a b"}})",
       "! invalid input: invalid promo code"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":1,"promoCode":"a b","invoiceProfile":")" +
           std::string(9000, 'i') + R"("}})",
       "! invalid input: invalid promo code"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":1,"invoiceProfile":null}})",
       R"(POST /billing/checkout {"boostCount":1,"kind":"boosts"})"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":1,"invoiceProfile":"text"}})",
       R"(POST /billing/checkout {"boostCount":1,"invoiceProfile":"text","kind":"boosts"})"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":1,"invoiceProfile":)" + invoice_8192 + "}}",
       R"(POST /billing/checkout {"boostCount":1,"invoiceProfile":)" + invoice_8192 + R"(,"kind":"boosts"})"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":1,"invoiceProfile":{"n":")" + std::string(8192 - 7, 'i') +
           R"("}}})",
       "! invalid input: invoiceProfile too large"},
      // A key repeated inside the profile: what is sent, its last value, is what is measured.
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":1,"invoiceProfile":{"n":")" + std::string(9000, 'i') +
           R"(","n":"x"}}})",
       R"(POST /billing/checkout {"boostCount":1,"invoiceProfile":{"n":"x"},"kind":"boosts"})"},
      {R"({"veltromXCheckout":{"kind":"boosts","boostCount":1,"invoiceProfile":{"n":"x","n":")" +
           std::string(8192 - 7, 'i') + R"("}}})",
       "! invalid input: invoiceProfile too large"},
      {R"({"plusQuote":{"promoCode":"  "}})", "! invalid input: invalid promo code"},
      {R"({"plusRedeem":{"code":" "}})", "! invalid input: invalid code"},
      // Card enrolment: the first bad field of order id, card number, month, year, cvv.
      {R"({"vakifbankEnroll":{"orderId":0,"pan":"1","expiryMonth":"13","expiryYear":"2029","cvv":"1"}})",
       "! invalid input: invalid orderId"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"411111111111","expiryMonth":"13","expiryYear":"2029","cvv":"1"}})",
       "! invalid input: invalid card number"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"41111111111111111111","expiryMonth":"01","expiryYear":"29","cvv":"123"}})",
       "! invalid input: invalid card number"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"4111 1111 1111 1111","expiryMonth":"01","expiryYear":"29","cvv":"123"}})",
       "! invalid input: invalid card number"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"4111111111111","expiryMonth":"5","expiryYear":"29","cvv":"123"}})",
       "! invalid input: invalid expiry"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"4111111111111","expiryMonth":"00","expiryYear":"29","cvv":"123"}})",
       "! invalid input: invalid expiry"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"4111111111111","expiryMonth":"13","expiryYear":"29","cvv":"1"}})",
       "! invalid input: invalid expiry"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"4111111111111","expiryMonth":"-1","expiryYear":"29","cvv":"123"}})",
       "! invalid input: invalid expiry"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"4111111111111","expiryMonth":"12","expiryYear":"2029","cvv":"123"}})",
       "! invalid input: invalid expiry"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"4111111111111","expiryMonth":"01","expiryYear":"29","cvv":"12"}})",
       "! invalid input: invalid cvv"},
      {R"({"vakifbankEnroll":{"orderId":1,"pan":"4111111111111","expiryMonth":"12","expiryYear":"29","cvv":"1234"}})",
       R"(POST /billing/vakifbank/enroll {"cvv":"1234","expiryMonth":"12","expiryYear":"29","orderId":1,"pan":"4111111111111"})"},
  });
}

// Covers voice tokens, the push preference patch and custom themes. They differ in how forgiving
// they are: a voice kind is trimmed and lower-cased first, whereas preference keys and levels must
// match exactly.
TEST_F(ProfileFetch, VoicePushPreferencesAndThemes) {
  // Stays under 64 when counted in characters but exceeds it in bytes, so its refusal shows that
  // theme names are measured in bytes.
  std::string name66;
  for (int i = 0; i < 22; ++i) name66 += "€";  // 22 characters, 66 bytes
  // The voice kind is checked before the target: "call" with target 0 reports the kind, while "DM"
  // is a known kind and gets as far as the target. A patch must be an object with at least one
  // member, and except for serverDefaultLevel the known preferences tested here take only true or
  // false. On updateCustomTheme a null name or document is left out, although createCustomTheme
  // sends a null document. The theme id is checked before the name. An id such as "x/activate"
  // would otherwise change which path is requested.
  check({
      {R"({"voiceToken":{"kind":"voice","targetId":1}})", "! invalid input: invalid voice kind"},
      {R"({"voiceToken":{"kind":"DM","targetId":0}})", "! invalid input: invalid targetId"},
      {R"({"voiceToken":{"kind":"call","targetId":0}})", "! invalid input: invalid voice kind"},
      {R"({"voiceToken":{"kind":"group","targetId":-5}})", "! invalid input: invalid targetId"},
      {R"({"updatePushPreferences":{"patch":{}}})", "! invalid input: empty preferences"},
      {R"({"updatePushPreferences":{"patch":null}})", "! invalid input: invalid preferences"},
      {R"({"updatePushPreferences":{"patch":[]}})", "! invalid input: invalid preferences"},
      {R"({"updatePushPreferences":{"patch":"x"}})", "! invalid input: invalid preferences"},
      {R"({"updatePushPreferences":{"patch":{"sound":"yes"}}})", "! invalid input: invalid preference value"},
      {R"({"updatePushPreferences":{"patch":{"sound":1}}})", "! invalid input: invalid preference value"},
      {R"({"updatePushPreferences":{"patch":{"sound":null}}})", "! invalid input: invalid preference value"},
      {R"({"updatePushPreferences":{"patch":{"serverDefaultLevel":"All"}}})", "! invalid input: invalid level"},
      {R"({"updatePushPreferences":{"patch":{"serverDefaultLevel":" all"}}})", "! invalid input: invalid level"},
      {R"({"updatePushPreferences":{"patch":{"serverDefaultLevel":true}}})", "! invalid input: invalid level"},
      {R"({"updatePushPreferences":{"patch":{"Calls":true}}})", "! invalid input: unknown preference"},
      // Keys are visited in byte order: "calls" before "zzz", "Zzz" before "calls".
      {R"({"updatePushPreferences":{"patch":{"zzz":true,"calls":1}}})", "! invalid input: invalid preference value"},
      {R"({"updatePushPreferences":{"patch":{"calls":1,"Zzz":true}}})", "! invalid input: unknown preference"},
      {R"({"updatePushPreferences":{"patch":{"serverDefaultLevel":"mentions","veltromDmHidden":true}}})",
       R"(PATCH /push/preferences {"serverDefaultLevel":"mentions","veltromDmHidden":true})"},
      {R"({"createCustomTheme":{"name":")" + std::string(64, 'n') + R"(","document":1}})",
       R"(POST /users/me/custom-themes {"document":1,"name":")" + std::string(64, 'n') + R"("})"},
      {R"({"createCustomTheme":{"name":")" + std::string(65, 'n') + R"(","document":1}})",
       "! invalid input: invalid theme name"},
      {R"({"createCustomTheme":{"name":")" + name66 + R"(","document":1}})", "! invalid input: invalid theme name"},
      {R"({"updateCustomTheme":{"themeId":"t1"}})", "PATCH /users/me/custom-themes/t1 {}"},
      {R"({"updateCustomTheme":{"themeId":"t1","name":null,"document":null}})", "PATCH /users/me/custom-themes/t1 {}"},
      {R"({"updateCustomTheme":{"themeId":"t1","name":"  "}})", "! invalid input: invalid theme name"},
      // The theme id goes into the path: only 1 to 64 letters, digits, "_" and "-".
      {R"({"updateCustomTheme":{"themeId":"","name":"  "}})", "! invalid input: invalid themeId"},
      {R"({"activateCustomTheme":{"themeId":"   "}})", "! invalid input: invalid themeId"},
      {R"({"duplicateCustomTheme":{"themeId":")" + std::string(65, 't') + R"("}})", "! invalid input: invalid themeId"},
      {R"({"deleteCustomTheme":{"themeId":")" + std::string(64, 't') + R"("}})",
       "DELETE /users/me/custom-themes/" + std::string(64, 't') + " -"},
      {R"({"deleteCustomTheme":{"themeId":"a.b"}})", "! invalid input: invalid themeId"},
      {R"({"deleteCustomTheme":{"themeId":"x?a=b"}})", "! invalid input: invalid themeId"},
      {R"({"updateCustomTheme":{"themeId":"x/activate"}})", "! invalid input: invalid themeId"},
      {R"({"activateCustomTheme":{"themeId":"..%2f"}})", "! invalid input: invalid themeId"},
      {R"({"deleteCustomTheme":{"themeId":"ş"}})", "! invalid input: invalid themeId"},
  });
}

}  // namespace
}  // namespace veltrom::test

namespace veltrom::test {
namespace {

// The 51 operation names in their fixed order, as the unknown-name text lists them.
constexpr std::string_view kAllNames =
    "`getMe`, `getUser`, `updateUser`, `changeUsername`, `changeDiscriminator`, `deleteAvatar`, "
    "`deleteBanner`, `getProfileAppearance`, `putProfileAppearance`, `listBlocks`, `unblockUser`, "
    "`listSessions`, `revokeSession`, `forgetSession`, `revokeOtherSessions`, `revokeManySessions`, "
    "`loginActivity`, `exportMyData`, `emailChangeRequest`, `emailChangeConfirm`, `phoneRequest`, "
    "`phoneConfirm`, `scheduleDelete`, `cancelDelete`, `unlinkOauth`, `startOauthLink`, "
    "`veltromXCheckout`, `vakifbankEnroll`, `plusRedeem`, `plusQuote`, `listSavedMessages`, `voiceToken`, "
    "`unsaveMessage`, `getPushPreferences`, `updatePushPreferences`, `listCallHistory`, "
    "`deleteCallHistory`, `getSubscription`, `claimDailyPlusOffer`, `getSubscriptionPlans`, "
    "`getReferralMe`, `ensureReferral`, `cancelSubscription`, `listCustomThemes`, `createCustomTheme`, "
    "`updateCustomTheme`, `activateCustomTheme`, `duplicateCustomTheme`, `deleteCustomTheme`, "
    "`updateStatus`, `requestPasswordReset`";

// The reader turns the op into a typed operation before the command looks at the session, so these
// mistakes cost no network traffic. The well-formed call at the end succeeds in the same fixture,
// which shows that the zero count before it comes from the refusals and not from a service that
// cannot be reached.
TEST_F(ProfileFetch, MalformedOpsAreRefusedBeforeAnyTokenIsAsked) {
  // An expired token: asking for one would refresh it.
  sign_in("a.eyJleHAiOjB9.c");
  // The tail shared by the three unknown-name rows. It spells out all names in order, so renaming
  // or moving an operation changes the expected text.
  const std::string unknown = std::string(", expected one of ") + std::string(kAllNames);
  // Here the left string is the whole argument object of the call, including the "op" key, and the
  // right one is the error without its common prefix. Missing members are reported in the
  // operation's own order: enrolment with only a cvv names orderId, though expiryMonth sorts
  // earlier. Numbers are not converted, so 5.0 and "5" both fail as an i64. The two large values
  // are each one past the end of their type: 9223372036854775808 for i64 and 4294967296 for u32.
  const Case cases[] = {
      {"{}", "command profile_fetch missing required key op"},
      {R"({"op":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"op":null})", "invalid type: null, expected string or map"},
      {R"({"op":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":{"getMe":{},"listBlocks":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"op":{"getUser":{"userId":1},"getUser":{"userId":2}}})", "duplicate field `getUser`"},
      {R"({"op":"getMe"})", "invalid type: unit variant, expected struct variant"},
      {R"({"op":"listCustomThemes"})", "invalid type: unit variant, expected struct variant"},
      {R"({"op":{"getMe":null}})", "invalid type: null, expected struct variant"},
      {R"({"op":{"getMe":[]}})", "invalid type: sequence, expected struct variant"},
      {R"({"op":{"getMe":3}})", "invalid type: integer `3`, expected struct variant"},
      {R"({"op":{"GetMe":{}}})", "unknown variant `GetMe`" + unknown},
      {R"({"op":{"getme":{}}})", "unknown variant `getme`" + unknown},
      {R"({"op":"nope"})", "unknown variant `nope`" + unknown},
      // A wrong kind wins over a missing field; of two wrong kinds the key that sorts first.
      {R"({"op":{"changeUsername":{"username":5}}})", "invalid type: integer `5`, expected a string"},
      {R"({"op":{"updateStatus":{"userId":"x","status":5}}})", "invalid type: integer `5`, expected a string"},
      {R"({"op":{"changeUsername":{"username":"ab"}}})", "missing field `acknowledgeCooldown`"},
      {R"({"op":{"changeUsername":{"username":"ab","acknowledgeCooldown":null}}})",
       "invalid type: null, expected a boolean"},
      {R"({"op":{"vakifbankEnroll":{"cvv":"1"}}})", "missing field `orderId`"},
      {R"({"op":{"voiceToken":{}}})", "missing field `kind`"},
      {R"({"op":{"createCustomTheme":{}}})", "missing field `name`"},
      {R"({"op":{"putProfileAppearance":{}}})", "missing field `appearance`"},
      {R"({"op":{"revokeManySessions":{"sessionIds":null}}})", "invalid type: null, expected a sequence"},
      {R"({"op":{"changeDiscriminator":{"discriminator":42}}})", "invalid type: integer `42`, expected a string"},
      {R"({"op":{"getUser":{"userId":5.0}}})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"op":{"getUser":{"userId":"5"}}})", "invalid type: string \"5\", expected i64"},
      {R"({"op":{"getUser":{"userId":9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":{"listSessions":{"current":1.5}}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":{"loginActivity":{"limit":-1}}})", "invalid value: integer `-1`, expected u32"},
      {R"({"op":{"loginActivity":{"limit":4294967296}}})", "invalid value: integer `4294967296`, expected u32"},
  };
  // The rows share one session and one request log, so a request caused by any of them would show
  // in the count after the loop.
  for (const Case& c : cases) {
    std::string text = err("profile_fetch", c.op);
    // The prefix is the same for each row, even for "{}", where the op is absent altogether.
    EXPECT_EQ(text, "invalid args `op` for command `profile_fetch`: " + c.want) << c.op;
  }
  // The log is not cleared before this point, so the zero covers the sign-in above as well as the
  // refused calls.
  EXPECT_EQ(api.request_count(), 0u);  // neither a refresh nor a request
  // The call's other keys are ignored.
  EXPECT_EQ(ok("profile_fetch", R"({"op":{"getMe":{"any":[1,2]}},"other":1})"), R"({"body":{"ok":true},"status":200})");
}

}  // namespace
}  // namespace veltrom::test

namespace veltrom::test {
namespace {

// Pins what the page receives: an object with the service's body and status. A 403 or a 500 is a
// normal answer and not an error of the command, and a reply without a body is shown as "{}". Only
// a 401 leads to a refresh and one resend; a second 401 is handed to the page as it stands.
TEST_F(ProfileFetch, FrameOfTheFamily) {
  struct FrameCase {
    std::string name;
    std::vector<Reply> replies;  // in order, for GET /users/me
    std::string want;
    // How often the request itself must reach the service, with refreshes counted separately.
    std::size_t sends;
    std::size_t refreshes;
  };
  // In the last two rows the first 401 is used up by the refresh, so the answer comes from the
  // second reply. That is why its body has a marker, n, which the first reply lacks.
  const FrameCase cases[] = {
      {"200", {Reply::json(200, {{"id", 42}})}, R"({"body":{"id":42},"status":200})", 1, 0},
      {"204 empty", {Reply::status_only(204)}, R"({"body":{},"status":204})", 1, 0},
      {"403 stands", {Reply::json(403, {{"m", 1}})}, R"({"body":{"m":1},"status":403})", 1, 0},
      {"500 stands", {Reply::status_only(500)}, R"({"body":{},"status":500})", 1, 0},
      {"401 then 200",
       {Reply::status_only(401), Reply::json(200, {{"n", 2}})},
       R"({"body":{"n":2},"status":200})",
       2,
       1},
      {"401 twice", {Reply::status_only(401), Reply::json(401, {{"n", 2}})}, R"({"body":{"n":2},"status":401})", 2, 1},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own sign-in, because a row with a 401 leaves the refreshed token behind
    // and the next one would not start from the same state.
    sign_in();
    // Comes after the sign-in, so the counts below cover just the call under test.
    api.clear_requests();
    // Queued replies are handed out in order, which is how one path can answer 401 first and 200
    // afterwards.
    for (const Reply& r : c.replies) api.enqueue("GET", "/users/me", r);
    EXPECT_EQ(ok("profile_fetch", R"({"op":{"getMe":{}}})"), c.want);
    EXPECT_EQ(api.count("GET", "/users/me"), c.sends);
    EXPECT_EQ(api.count("POST", "/auth/refresh"), c.refreshes);
    // The refresh is not in this list: a row with two sends and one refresh yields two entries
    // here.
    auto requests = sent();
    // Rows with a single send have no second request to look at. Where there is one, it must carry
    // the token from the refresh, since repeating the refused token would be pointless.
    if (requests.size() == 2) {
      EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh");
    }
  }
}

// When the refresh after a 401 fails, the caller gets the refresh's error text and not the
// original 401 answer.
TEST_F(ProfileFetch, AFailedForcedRefreshAnswersItsFailure) {
  sign_in();
  api.on("POST", "/auth/refresh", Reply::status_only(500));
  api.enqueue("POST", "/users/me/delete/cancel", Reply::status_only(401));
  EXPECT_EQ(err("profile_fetch", R"({"op":{"cancelDelete":{}}})"), "invalid input: session refresh unavailable");
  // One send only: without a new token the request is not repeated.
  EXPECT_EQ(api.count("POST", "/users/me/delete/cancel"), 1u);
}

// An answer belongs to the session that asked for it. If that session has gone by the time the
// reply arrives, the result must not reach the page, even though the service answered 200.
TEST_F(ProfileFetch, ASessionChangeDuringTheCallDropsTheAnswer) {
  sign_in();
  // The handler runs while the command is waiting for its reply, which places the session change
  // exactly between sending and answering. Clearing the session before the call would test the
  // missing token instead.
  api.on("GET", "/users/me", [this](const RecordedRequest&) {
    session::clear_session(*state_.sessions);
    return Reply::json(200, {{"id", 42}});
  });
  EXPECT_EQ(err("profile_fetch", R"({"op":{"getMe":{}}})"), "invalid input: session changed");
}

// Together with the malformed ops above, this fixes the order of the stages: the reader first,
// then the token, then the operation's own checks. Operations with a bad identifier or address
// therefore report the session here, and their own error only when signed in.
TEST_F(ProfileFetch, WithoutASessionTheTokenFailureComesBeforeTheChecks) {
  // The first op is valid and the other three would each fail a check. All have the right shape,
  // so the reader lets them pass. Even requestPasswordReset needs a session when called through
  // this command.
  for (const char* op : {R"({"getMe":{}})", R"({"getUser":{"userId":0}})", R"({"requestPasswordReset":{"email":"x"}})",
                         R"({"deleteCustomTheme":{"themeId":"a/b"}})"}) {
    EXPECT_EQ(err("profile_fetch", std::string(R"({"op":)") + op + "}"), "invalid input: session expired") << op;
  }
  // With no session there is nothing to refresh, so not even a refresh request may be sent.
  EXPECT_EQ(api.request_count(), 0u);
}

// Adds helpers for the upload command on top of the same fixture: args builds the call and upload
// runs it and sums up the result in one line of text. That lets accepted and refused uploads share
// one table of strings. Deriving from ProfileFetch reuses its setup but does not run its tests
// again.
class ProfileUpload : public ProfileFetch {
 protected:
  // The args object with these members replacing the defaults (a valid avatar upload of "hi").
  static std::string args(std::string_view user = "5", std::string_view kind = R"("avatar")",
                          std::string_view data = R"("aGk=")", std::string_view mime = R"("image/png")") {
    // The pieces are pasted in as raw JSON, so a caller supplies the quotes of a string itself.
    // This is what lets a row put the text "5" where a number belongs. Only the file name cannot
    // be replaced.
    return std::string(R"({"args":{"userId":)") + std::string(user) + R"(,"kind":)" + std::string(kind) +
           R"(,"filename":"me.png","mime":)" + std::string(mime) + R"(,"dataB64":)" + std::string(data) + "}}";
  }
  // "<path> <part name> <file name> <type> <size>" of the one upload, or "! <error>".
  std::string upload(const std::string& call_args) {
    // Each call starts with an empty log; otherwise the requests of earlier table rows would be
    // counted with this one.
    api.clear_requests();
    auto answer = call("profile_upload_asset", call_args);
    auto requests = sent();
    if (!answer) {
      // A refusal must come before the upload is sent, so an error together with a recorded
      // request fails the test here, whatever the error text says.
      EXPECT_TRUE(requests.empty());
      return "! " + answer.error();
    }
    // Guards the two index accesses below. The text returned equals none of the expected strings,
    // so a wrong number of requests or parts also fails the caller's comparison.
    if (requests.size() != 1 || requests[0].parts.size() != 1) return "unexpected requests";
    const RecordedPart& p = requests[0].parts[0];
    // Only the size of the data is reported, which keeps the ten-megabyte case readable. The bytes
    // themselves are compared in the resend test.
    return requests[0].path + " " + p.name + " " + p.filename + " " + p.content_type + " " +
           std::to_string(p.data.size());
  }
};

// Pins three separate things: how kind and type are normalised, which base64 texts are accepted,
// and what the reader says about a badly shaped args value. The kind decides both the last part of
// the path and the name of the form part.
TEST_F(ProfileUpload, KindsTypesAndTheStrictBase64Forms) {
  sign_in();
  // The user id is checked before the kind, as -5 with "nope" shows. Escapes such as \n stand in
  // raw literals, so the JSON reader turns them into real line breaks. Padding must be present and
  // exact, and unused bits must be zero: "aGk=" passes, but "aGl=" has the same length and ends in
  // a set bit. The "-" and "_" of the URL alphabet are refused. Empty data decodes to nothing and
  // fails on size instead. The args may also be an array of exactly five values in field order.
  const Case cases[] = {
      {args(), "/users/5/avatar avatar me.png image/png 2"},
      {args("5", R"(" Avatar ")"), "/users/5/avatar avatar me.png image/png 2"},
      {args("7", R"("BANNER")"), "/users/7/banner banner me.png image/png 2"},
      {args("5", R"("avatars")"), "! invalid input: invalid upload kind"},
      {args("5", R"("")"), "! invalid input: invalid upload kind"},
      {args("0"), "! invalid input: invalid userId"},
      {args("-5", R"("nope")"), "! invalid input: invalid userId"},
      {args("5", R"("avatar")", R"("aGk=")", R"("IMAGE/PNG")"), "/users/5/avatar avatar me.png image/png 2"},
      {args("5", R"("avatar")", R"("aGk=")", R"("image/svg+xml")"), "! invalid input: disallowed mime"},
      {args("5", R"("avatar")", R"("aGk=")", R"("application/pdf")"),
       "! invalid input: disallowed mime for user asset"},
      // Base64: white space around the text is trimmed; anything else but the strict form is refused.
      {args("5", R"("avatar")", R"(" \naGk=\r\n ")"), "/users/5/avatar avatar me.png image/png 2"},
      {args("5", R"("avatar")", R"("aGVsbG8h")"), "/users/5/avatar avatar me.png image/png 6"},
      {args("5", R"("avatar")", R"("aA==")"), "/users/5/avatar avatar me.png image/png 1"},
      {args("5", R"("avatar")", R"("aG\nk=")"), "! invalid input: invalid upload data"},
      {args("5", R"("avatar")", R"("aGk")"), "! invalid input: invalid upload data"},
      {args("5", R"("avatar")", R"("aGk==")"), "! invalid input: invalid upload data"},
      {args("5", R"("avatar")", R"("aA=")"), "! invalid input: invalid upload data"},
      {args("5", R"("avatar")", R"("aGl=")"), "! invalid input: invalid upload data"},
      {args("5", R"("avatar")", R"("aB==")"), "! invalid input: invalid upload data"},
      {args("5", R"("avatar")", R"("a=Gk")"), "! invalid input: invalid upload data"},
      {args("5", R"("avatar")", R"("-_8=")"), "! invalid input: invalid upload data"},
      {args("5", R"("avatar")", R"("+/8=")"), "/users/5/avatar avatar me.png image/png 2"},
      {args("5", R"("avatar")", R"("")"), "! invalid input: upload size"},
      {args("5", R"("avatar")", R"("  ")"), "! invalid input: upload size"},
      // The reader refuses before any token is asked for.
      {args(R"("5")"),
       "! invalid args `args` for command `profile_upload_asset`: invalid type: string \"5\", "
       "expected i64"},
      {R"({"args":{"userId":5}})", "! invalid args `args` for command `profile_upload_asset`: missing field `kind`"},
      {R"({"args":[5,"avatar","me.png","image/png"]})",
       "! invalid args `args` for command `profile_upload_asset`: invalid length 4, expected struct "
       "ProfileUploadArgs with 5 elements"},
      {R"({"args":[5,"avatar","me.png","image/png","aGk=",null]})",
       "! invalid args `args` for command `profile_upload_asset`: invalid length 6, expected struct "
       "ProfileUploadArgs with 5 elements"},
      {R"({"args":[5,"avatar","me.png","image/png","aGk="]})", "/users/5/avatar avatar me.png image/png 2"},
  };
  // Printing the call's arguments identifies the row, because the cases have no names of their
  // own.
  for (const Case& c : cases) EXPECT_EQ(upload(c.op), c.want) << c.op;
}

// Tests the upper limit on the decoded bytes, not on the base64 text. Both texts have the same
// length and differ only in padding, so a check of the text's length could not tell them apart.
TEST_F(ProfileUpload, SizeBounds) {
  sign_in();
  // "AAAA" decodes to three bytes; "AA==" to one, "AAA=" to two.
  const std::string groups(4 * 3'495'253, 'A');
  // 3,495,253 groups give 10,485,759 bytes and "AA==" adds one, which makes 10,485,760, or exactly
  // 10 MiB, and is accepted.
  EXPECT_EQ(upload(args("5", R"("avatar")", "\"" + groups + "AA==\"")),
            "/users/5/avatar avatar me.png image/png 10485760");
  // "AAA=" adds two bytes instead of one, so this is a single byte over the limit.
  EXPECT_EQ(upload(args("5", R"("avatar")", "\"" + groups + "AAA=\"")), "! invalid input: upload size");
}

// The form has to be sent a second time in full after a refresh. A body that was consumed or moved
// away by the first send would arrive empty or damaged, so the parts of both requests are
// compared. Two shorter cases then check when resending stops.
TEST_F(ProfileUpload, AResendAfter401SendsTheSameBytes) {
  sign_in();
  api.enqueue("POST", "/users/5/banner", Reply::status_only(401));
  api.enqueue("POST", "/users/5/banner", Reply::json(200, {{"banner", "b.png"}}));
  EXPECT_EQ(ok("profile_upload_asset", args("5", R"("banner")", R"("aGVsbG8h")")),
            R"({"body":{"banner":"b.png"},"status":200})");
  // Taken before the log is cleared for the next case below.
  auto requests = sent();
  // ASSERT and not EXPECT, because the lines below index into the list and must not run when an
  // entry is missing. The same holds for the part count inside the loop.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer first");
  // The second send uses the refreshed token, which shows that the repeat came after a refresh and
  // was not a plain retry.
  EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh");
  for (const auto& r : requests) {
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].name, "banner");
    EXPECT_EQ(r.parts[0].filename, "me.png");
    EXPECT_EQ(r.parts[0].content_type, "image/png");
    // The decoded form of the base64 text passed above, so this also checks the decoder's output
    // and not only its length.
    EXPECT_EQ(r.parts[0].data, "hello!");
  }

  // Two refusals in a row: the second 401 is returned to the page, and the count of 2 shows that
  // no third attempt follows.
  api.clear_requests();
  api.enqueue("POST", "/users/5/avatar", Reply::status_only(401));
  api.enqueue("POST", "/users/5/avatar", Reply::status_only(401));
  EXPECT_EQ(ok("profile_upload_asset", args()), R"({"body":{},"status":401})");
  EXPECT_EQ(api.count("POST", "/users/5/avatar"), 2u);

  // A 403 does not lead to a resend, because a new token would not change what the account may do.
  // One request is sent and its status is passed on.
  api.clear_requests();
  api.enqueue("POST", "/users/5/avatar", Reply::status_only(403));
  EXPECT_EQ(ok("profile_upload_asset", args()), R"({"body":{},"status":403})");
  EXPECT_EQ(api.count("POST", "/users/5/avatar"), 1u);
}

// The upload follows the same order of stages as profile_fetch: the token is asked for before the
// values are checked.
TEST_F(ProfileUpload, WithoutASessionTheTokenFailureComesFirst) {
  // User id, kind and data are all unacceptable but have the right JSON types, so the reader
  // accepts them and the missing session is the first failure. The helper also confirms that
  // nothing was sent.
  EXPECT_EQ(upload(args("0", R"("x")", R"("!")")), "! invalid input: session expired");
}

}  // namespace
}  // namespace veltrom::test
