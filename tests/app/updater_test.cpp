/*
 * Checks version ordering, minisign signatures, the built-in updater configuration and the update
 * cycle itself. The cycle runs against a local fake service: a feed is published, check() answers
 * with an offer carrying a rid, and download() and install() take that rid in this order. Each
 * updater test owns a fresh folder with a fake installed executable and a separate temp root, so
 * replacement and cleanup can be seen on disk. Key pairs are shared through static pointers by the
 * tests of a suite, while the service and folder belong to one test.
 */
#include "app/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/minisign.hpp"
#include "app/plugin_call.hpp"
#include "config/updater.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/fake_service.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace veltrom::app {
namespace {

using test::FakeService;
using test::MinisignKey;
using test::Reply;
using test::TempDir;

// ---- versions -------------------------------------------------------------------------------

TEST(SemVer, PrecedenceFollowsTheSemanticVersionRules) {
  // Ascending; neighbours joined by "=" are equal.
  const std::vector<std::vector<std::string>> order = {
      {"0.8.95"},
      {"0.8.96-alpha"},
      {"0.8.96-alpha.1"},
      {"0.8.96-alpha.beta"},
      {"0.8.96-beta", "0.8.96-beta+build.5"},
      {"0.8.96-beta.2"},
      {"0.8.96-beta.11"},
      {"0.8.96-rc.1"},
      {"0.8.96", "0.8.96+20260101"},
      {"0.8.97"},
      {"0.9.0"},
      {"1.0.0-0"},
      {"1.0.0"},
      {"10.0.0"},
      {"18446744073709551615.0.0"},
  };
  // Compares each version with each other one in both directions, and with itself, so a comparison
  // that is right only one way round fails. The row index is the expected rank: "0.8.96-beta.2" in
  // row 5 must sort below "0.8.96-beta.11" in row 6, which holds only if numeric identifiers are
  // compared as numbers and not as text.
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = 0; j < order.size(); ++j) {
      for (const auto& a : order[i]) {
        for (const auto& b : order[j]) {
          auto va = parse_semver(a), vb = parse_semver(b);
          ASSERT_TRUE(va && vb) << a << " " << b;
          const int c = compare_semver(*va, *vb);
          // Only the sign of the result counts, so both sides are reduced to -1, 0 or 1 before
          // they are compared.
          EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), i < j ? -1 : (i > j ? 1 : 0)) << a << " vs " << b;
        }
      }
    }
  }
}

TEST(SemVer, MalformedVersionsAreRefused) {
  // The number 18446744073709551616 is one above the largest 64-bit value, which the ordering test
  // accepts as a major version, so overflow has to be refused and not wrapped.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                           "1.2.3+", "1.2.3+a_b", "1.2.3-é", "-1.2.3", "1.2.x", "18446744073709551616.0.0", " 1.2.3"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
  // Leading zeros are barred only from purely numeric pre-release identifiers: "0b" contains a
  // letter and "007" is build metadata, so both pass, while "1.2.3-01" above does not.
  EXPECT_TRUE(parse_semver("1.2.3-0.a-b.0b+x.007"));
}

// ---- signatures -----------------------------------------------------------------------------

class MinisignTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, when no fixture object exists yet, which is why
  // the keys are static pointers. The tests only read them, so sharing does not make them depend
  // on each other.
  static void SetUpTestSuite() {
    signer_ = new MinisignKey();
    stranger_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete stranger_;
  }

  // Dereferences the parse result without a check, so it relies on the key's file text being well
  // formed.
  MinisignPublicKey key(const MinisignKey& k) { return *parse_minisign_public_key(k.public_key_file_text()); }

  static MinisignKey* signer_;
  static MinisignKey* stranger_;
  TempDir dir_;
};
MinisignKey* MinisignTest::signer_ = nullptr;
MinisignKey* MinisignTest::stranger_ = nullptr;

TEST_F(MinisignTest, SignaturesOfTheToolVerify) {
  // Large enough to be hashed in several pieces.
  std::string content(200'000, '\0');
  // The pattern repeats every 251 bytes, a prime, so pieces cut at a power-of-two size begin at
  // different points of it. A piece hashed twice or out of order would therefore change the
  // digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const auto file = dir_ / "package";
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before sign() reads it.
  std::ofstream(file, std::ios::binary) << content;

  // Covers both signature kinds: the legacy one must parse with prehashed false, the other with
  // prehashed true. Each is verified from memory and from the file, and both routes must agree.
  for (bool legacy : {false, true}) {
    auto sig = parse_minisign_signature(signer_->sign(file, "release 0.8.97", legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "release 0.8.97");
    EXPECT_TRUE(minisign_verify(content, *sig, key(*signer_))) << legacy;
    EXPECT_TRUE(minisign_verify_file(file, *sig, key(*signer_))) << legacy;
  }
  // The key id is the one the tool names in the key file's comment.
  EXPECT_NE(signer_->public_key_file_text().find("minisign public key " + minisign_key_id_text(key(*signer_).key_id)),
            std::string::npos);
}

TEST(MinisignKeyId, WrittenAsTheToolPrintsIt) {
  struct Case {
    std::array<std::uint8_t, 8> id;
    std::string text;
  };
  // The id is written from its last byte to its first, and leading zeros are dropped. In the
  // second case the last byte 0x00 would give "00" in front and vanishes, while the first byte
  // 0x09 ends up last and keeps its zero as "09".
  const Case cases[] = {
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "EFCDAB8967452301"},
      {{0x09, 0xF8, 0x8F, 0xE3, 0xBE, 0x54, 0x21, 0x00}, "2154BEE38FF809"},
      {{0x5C, 0xEA, 0xBA, 0xB6, 0xA6, 0x91, 0x7F, 0x00}, "7F91A6B6BAEA5C"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(minisign_key_id_text(c.id), c.text);
}

TEST_F(MinisignTest, AnythingButTheSignedFileCommentAndKeyIsRefused) {
  const auto file = dir_ / "package";
  std::ofstream(file, std::ios::binary) << "the new build";
  const std::string good = signer_->sign(file, "release 0.8.97");

  // Changes the first occurrence only. The text must contain `from`, because std::string::replace
  // throws when find() returns npos.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string content;
    std::string signature;
    const MinisignKey* key;
    std::string error;
  };
  // The refusal for a wrong key names both ids, so they are computed from the keys; the keys are
  // generated anew for each run of the suite.
  const std::string other_id = minisign_key_id_text(key(*stranger_).key_id);
  const std::string own_id = minisign_key_id_text(key(*signer_).key_id);
  const std::vector<Case> cases = {
      {"another key", "the new build", good, stranger_,
       "signed with another key (" + own_id + ", expected " + other_id + ")"},
      {"another file", "the new build!", good, signer_, "the signature does not match the file"},
      {"another trusted comment", "the new build", replace(good, "release 0.8.97", "release 9.9.9"), signer_,
       "the trusted comment does not match its signature"},
  };
  // A changed comment or a foreign key is no parse error. Each signature must parse first, so that
  // the refusal and its exact message come from minisign_verify().
  for (const auto& c : cases) {
    auto sig = parse_minisign_signature(c.signature);
    ASSERT_TRUE(sig) << c.what;
    auto r = minisign_verify(c.content, *sig, key(*c.key));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }

  // Cuts the signature text at its newlines. The lines are, in order, the untrusted comment, the
  // signature, the trusted comment and the signature covering that comment; text after the last
  // newline would be dropped.
  const auto lines = [&] {
    std::vector<std::string> l;
    std::string s = good;
    for (std::size_t at; (at = s.find('\n')) != std::string::npos; s.erase(0, at + 1)) l.push_back(s.substr(0, at));
    return l;
  }();
  // The malformed texts are, in turn: nothing at all, the last two lines missing, a damaged start
  // of the first line, a stray character after the base64 of the signature, and the signature line
  // repeated where the shorter comment signature belongs.
  for (const std::string& bad : {std::string(), lines[0] + "\n" + lines[1] + "\n", "x" + good,
                                 lines[0] + "\n" + lines[1] + "X\n" + lines[2] + "\n" + lines[3] + "\n",
                                 lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[1] + "\n"}) {
    EXPECT_FALSE(parse_minisign_signature(bad)) << bad;
  }
  // The key line is valid base64 but holds only two bytes, so this is refused for its length and
  // not for its encoding.
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nRWQ=\n"));
  EXPECT_TRUE(parse_minisign_public_key(lines.empty() ? "" : signer_->public_key_file_text()));
}

// ---- configuration --------------------------------------------------------------------------

TEST(UpdaterConfiguration, OneEntryWithTheFeedTheKeyAndThePassiveInstaller) {
  const std::string pubkey(config::kUpdaterPubkey);
  // Compares the serialized text, so member order and names are fixed here along with the values.
  EXPECT_EQ(json::to_compact(config::plugin_configuration()),
            R"({"updater":{"endpoints":["https://veltrom.com/releases/kesto/latest.json"],"pubkey":")" + pubkey +
                R"(","windows":{"installMode":"passive"}}})");
  // The constant is base64 of the complete key file, comment line included, and not of the key
  // alone. Its 152 characters are 38 groups of four, which is at most 114 bytes of text.
  const std::string release_key(config::kReleaseUpdaterPubkey);
  EXPECT_EQ(release_key.size(), 152u);
  auto text = decode_base64(release_key);
  ASSERT_TRUE(text);
  auto key = parse_minisign_public_key(*text);
  ASSERT_TRUE(key) << key.error();
  // The id in the comment line is plain text beside the key, so it is compared with the id parsed
  // from the key itself to show that the two belong together.
  EXPECT_TRUE(text->starts_with("untrusted comment: minisign public key " + minisign_key_id_text(key->key_id) + "\n"));

  auto settings = default_updater_settings();
  EXPECT_EQ(settings.pubkey, pubkey);
  EXPECT_EQ(settings.endpoints, std::vector<std::string>{"https://veltrom.com/releases/kesto/latest.json"});
  EXPECT_EQ(settings.current_version, "0.8.96-beta");
  EXPECT_EQ(settings.target, "linux-x86_64");
  // The path depends on where the test program lies, so only its presence can be checked.
  EXPECT_FALSE(settings.executable.empty());
}

// ---- the updater against a feed ---------------------------------------------------------------

constexpr const char* kFeedPath = "/releases/kesto/latest.json";
// Used both in the feed's package address and as the route that answers it, so the two cannot
// drift apart.
constexpr const char* kPackagePath = "/downloads/veltrom-desktop-0.8.97";
// These bytes are what gets signed, and also what is served unless a test passes others.
constexpr std::string_view kNewBuild = "#!/bin/sh\necho new build\n";

// Stands for one installation: bin holds nothing but the executable and tmp receives the
// downloads. A leftover of a download or a replacement therefore shows up as an extra entry in one
// of the two.
class UpdaterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    release_key_ = new MinisignKey();
    other_key_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete release_key_;
    delete other_key_;
  }

  UpdaterTest() {
    std::filesystem::create_directory(dir_ / "bin");
    std::filesystem::create_directory(dir_ / "tmp");
    // The text marks the installed file as untouched; tests look for it after steps that must not
    // replace the executable.
    std::ofstream(executable()) << "old build";
    ::chmod(executable().c_str(), 0755);
    // This copy is what serve() signs. The bytes sent over the network come from its `package`
    // argument, so the two can be made to differ.
    std::ofstream(dir_ / "package", std::ios::binary) << kNewBuild;
  }

  std::filesystem::path executable() const { return dir_ / "bin" / "veltrom-desktop"; }

  // Returns a fresh copy that a test may change before building its Updater. The fake service's
  // own certificate authority is supplied as trust anchor, because its https certificate has to be
  // accepted by the client.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {service_.base_url() + kFeedPath};
    s.pubkey = release_key_->public_key_base64();
    s.current_version = "0.8.96-beta";
    s.target = "linux-x86_64";
    s.executable = executable();
    s.trust_anchors = FakeService::ca_pem();
    s.temp_root = dir_ / "tmp";
    return s;
  }

  // Serves a feed offering `version`, its package signed by `signer`.
  void serve(const std::string& version, const MinisignKey& signer, std::string package = std::string(kNewBuild)) {
    // The entry for another platform carries "x" as its signature, so a check or download that
    // used the wrong entry would not pass. The signature for this platform is made from the file
    // on disk and not from `package`.
    nlohmann::json feed = {
        {"version", version},
        {"notes", "Yenilikler"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"windows-x86_64", {{"url", service_.base_url() + "/downloads/setup.exe"}, {"signature", "x"}}},
          {"linux-x86_64",
           {{"url", service_.base_url() + kPackagePath},
            {"signature", text::base64_encode(signer.sign(dir_ / "package", "veltrom-desktop " + version))}}}}},
    };
    // Tests call serve() repeatedly, or register another reply for a path afterwards, and rely on
    // the latest registration being the one that answers.
    service_.on("GET", kFeedPath, Reply::json(200, feed));
    service_.on("GET", kPackagePath, Reply::text(200, std::move(package), "application/octet-stream"));
  }

  // Fails the test when the check errors or offers nothing, yet returns 0 and lets the test go on:
  // the ASSERT macros return without a value and so cannot be used in a function that returns one.
  std::uint32_t check_rid(Updater& updater) {
    auto found = updater.check();
    EXPECT_TRUE(found) << found.error();
    EXPECT_TRUE(found && found->is_object());
    return found && found->is_object() ? static_cast<std::uint32_t>(found->find("rid")->as_u64()) : 0;
  }

  bool temp_root_empty() const { return std::filesystem::is_empty(dir_ / "tmp"); }

  static MinisignKey* release_key_;
  static MinisignKey* other_key_;
  FakeService service_;
  TempDir dir_;
};
MinisignKey* UpdaterTest::release_key_ = nullptr;
MinisignKey* UpdaterTest::other_key_ = nullptr;

TEST_F(UpdaterTest, OnlyNewerVersionsAreOffered) {
  // The installed version is 0.8.96-beta. "0.8.96-beta.1" is newer because it has one more
  // identifier, while "0.8.96-beta+rebuild" ranks equal since build metadata does not count, so it
  // is not offered.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.8.97", true},       {"0.8.96", true},        {"0.8.96-beta.1", true}, {"1.0.0-rc.1", true},
      {"0.8.96-beta", false}, {"0.8.96-alpha", false}, {"0.8.95", false},       {"0.8.96-beta+rebuild", false},
  };
  for (const auto& [version, offered] : cases) {
    serve(version, *release_key_);
    Updater updater(settings());
    auto found = updater.check();
    ASSERT_TRUE(found) << version << ": " << found.error();
    // Having nothing newer is a successful check whose value is not an object, and not an error.
    EXPECT_EQ(found->is_object(), offered) << version;
  }
  // Every check asked the one configured address.
  EXPECT_EQ(service_.count("GET", kFeedPath), cases.size());
  // The total equals the number of feed requests, so check() fetched no package, even for the
  // versions it offered.
  EXPECT_EQ(service_.request_count(), cases.size());
}

TEST_F(UpdaterTest, TheOfferDescribesTheRelease) {
  serve("0.8.97", *release_key_);
  Updater updater(settings());
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  std::vector<std::string> keys;
  for (const auto& m : found->as_object()) keys.push_back(m.key);
  // Compares the keys as a sequence, so their order in the offer is checked as well as their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
  EXPECT_EQ(found->find("currentVersion")->as_string(), "0.8.96-beta");
  EXPECT_EQ(found->find("version")->as_string(), "0.8.97");
  EXPECT_EQ(found->find("date")->as_string(), "2026-12-01T10:00:00Z");
  EXPECT_EQ(found->find("body")->as_string(), "Yenilikler");
  EXPECT_EQ(found->find("rawJson")->find("version")->as_string(), "0.8.97");
  // A second check hands out a new rid although the release is the same, so callers cannot treat a
  // rid as the identity of a version.
  auto again = updater.check();
  EXPECT_NE(again->find("rid")->as_u64(), found->find("rid")->as_u64());
}

TEST_F(UpdaterTest, AVerifiedPackageReplacesTheExecutable) {
  serve("0.8.97", *release_key_);
  Updater updater(settings());
  const auto rid = check_rid(updater);

  // Download and install are called separately here, so the state between them can be inspected.
  ASSERT_TRUE(updater.download(rid));
  // The package waits in a private folder of its own.
  ASSERT_FALSE(temp_root_empty());
  auto folder = std::filesystem::directory_iterator(dir_ / "tmp")->path();
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  // Downloading alone must leave the executable as it was; only install() replaces it.
  EXPECT_EQ(test::read_file(executable()), "old build");

  auto installed = updater.install(rid);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(executable()), kNewBuild);
  struct stat st {};
  ASSERT_EQ(::stat(executable().c_str(), &st), 0);
  // The fixture set mode 0755 on the old file, and the new one must have it too or it could not be
  // started. The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(temp_root_empty());
  // One entry means that neither a staged copy nor a backup stays beside the executable.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "bin"), {}), 1);
  // A successful install uses up the rid, so a second attempt finds no such update.
  EXPECT_EQ(updater.install(rid), std::unexpected("no update with rid " + std::to_string(rid)));
}

TEST_F(UpdaterTest, AnExecutableReachedThroughALinkIsReplacedWhereItLies) {
  serve("0.8.97", *release_key_);
  auto s = settings();
  // The link lies outside bin, so it and its target are in different folders. Replacing the path
  // as configured would turn the link into a plain file and leave the real executable old, which
  // the two checks at the end would show.
  s.executable = dir_ / "veltrom";
  std::filesystem::create_symlink(executable(), s.executable);
  Updater updater(s);
  ASSERT_TRUE(updater.download_and_install(check_rid(updater)));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "veltrom"));
  EXPECT_EQ(test::read_file(executable()), kNewBuild);
}

TEST_F(UpdaterTest, PackagesThatDoNotVerifyAreRefusedAndNothingChanges) {
  struct Case {
    const char* what;
    const MinisignKey* signer;
    std::string served;  // the package bytes the server sends
    std::string error_start;
  };
  // Each case breaks one thing. In the first the bytes are intact but the signer is not the
  // configured key; in the second the signer is right but the served bytes are longer than the
  // signed ones.
  const std::vector<Case> cases = {
      {"signed by another key", other_key_, std::string(kNewBuild),
       "signature verification failed: signed with another key"},
      {"altered on the way", release_key_, std::string(kNewBuild) + "rm -rf ~\n",
       "signature verification failed: the signature does not match the file"},
  };
  for (const auto& c : cases) {
    serve("0.8.97", *c.signer, c.served);
    Updater updater(settings());
    const auto rid = check_rid(updater);
    auto done = updater.download_and_install(rid);
    ASSERT_FALSE(done) << c.what;
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << c.what << ": " << done.error();
    // The rid survives a refused package, unlike after a successful install, but counts as not
    // downloaded, so install() has nothing to put in place.
    EXPECT_EQ(updater.install(rid), std::unexpected(std::string("the update has not been downloaded"))) << c.what;
    EXPECT_EQ(test::read_file(executable()), "old build") << c.what;
    EXPECT_TRUE(temp_root_empty()) << c.what;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "bin"), {}), 1) << c.what;
  }
}

TEST_F(UpdaterTest, FeedAndDownloadFailuresAreReported) {
  struct Case {
    const char* what;
    // Runs after the default settings are made and before the Updater is built, so a case may
    // alter the settings, the service's replies or both.
    std::function<void(UpdaterSettings&)> setup;
    std::string check_error;     // empty: the check succeeds
    std::string download_error;  // start of the download's error
  };
  const std::string feed = service_.base_url() + kFeedPath;
  const std::vector<Case> cases = {
      {"feed missing", [&](auto&) { service_.on("GET", kFeedPath, Reply::status_only(404)); },
       "the update feed cannot be read: HTTP 404 from " + feed, ""},
      {"feed not JSON", [&](auto&) { service_.on("GET", kFeedPath, Reply::text(200, "<html>")); },
       "the update feed is not a release description: expected value at line 1 column 1", ""},
      {"feed without version",
       [&](auto&) {
         service_.on("GET", kFeedPath, Reply::json(200, {{"platforms", {}}}));
       },
       "the update feed is not a release description: missing field `version`", ""},
      {"version not semantic",
       [&](auto&) {
         // The leading "v" alone makes the version malformed, and the message repeats the text
         // from the feed.
         service_.on("GET", kFeedPath, Reply::json(200, {{"version", "v2"}, {"platforms", {}}}));
       },
       "the update feed names no semantic version: v2", ""},
      {"no package for this platform",
       [&](auto&) {
         // Version 0.9.0 is newer than the installed one, so the check cannot end with "nothing
         // newer" and has to report the absent package.
         service_.on("GET", kFeedPath,
                     Reply::json(200, {{"version", "0.9.0"}, {"platforms", {{"darwin-aarch64", {}}}}}));
       },
       "the update feed has no package for linux-x86_64", ""},
      {"feed over plain http", [&](UpdaterSettings& s) { s.endpoints = {"http://127.0.0.1:9/latest.json"}; },
       "the update feed cannot be read: not an https address: http://127.0.0.1:9/latest.json", ""},
      {"package over plain http",
       [&](auto&) {
         // The signature is genuine, so only the address can cause the refusal. The check still
         // succeeds; the address is refused when the download is asked for.
         service_.on(
             "GET", kFeedPath,
             Reply::json(200, {{"version", "0.9.0"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", "http://127.0.0.1:9/p"},
                                   {"signature", text::base64_encode(release_key_->sign(dir_ / "package", "x"))}}}}}}));
       },
       "", "the package must be fetched over https: http://127.0.0.1:9/p"},
      {"package missing",
       [&](auto&) {
         serve("0.9.0", *release_key_);
         // Must follow serve(), which registers a good package for the same path.
         service_.on("GET", kPackagePath, Reply::status_only(404));
       },
       "", "download failed: HTTP 404 from "},
      {"package cut short",
       [&](auto&) {
         serve("0.9.0", *release_key_);
         service_.on("GET", kPackagePath, Reply::text(200, std::string(kNewBuild)).cut_body_after(5));
       },
       "", "download failed: "},
      {"a second feed answers when the first cannot",
       [&](UpdaterSettings& s) {
         // No reply is registered for this address. Being first in the list it is the one to fail,
         // and the working feed behind it must then supply the offer.
         s.endpoints.insert(s.endpoints.begin(), service_.base_url() + "/old/feed.json");
         serve("0.9.0", *release_key_);
       },
       "", ""},
  };
  // The service lives through all the cases and keeps replies set by earlier ones, so each case
  // that reaches it registers what it needs itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = settings();
    c.setup(s);
    service_.clear_requests();
    Updater updater(s);
    auto found = updater.check();
    if (!c.check_error.empty()) {
      // Feed errors are compared in full. Without an offer there is no rid to download, so the
      // case ends here.
      EXPECT_EQ(found, std::unexpected(c.check_error));
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    auto done = updater.download(static_cast<std::uint32_t>(found->find("rid")->as_u64()));
    if (c.download_error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      // Only the start is compared, since the rest may hold the address or the transport's own
      // wording.
      EXPECT_TRUE(done.error().starts_with(c.download_error)) << done.error();
      // Checked only after a failure, because a successful download keeps its package in the temp
      // root until it is installed.
      EXPECT_TRUE(temp_root_empty());
    }
    EXPECT_EQ(test::read_file(executable()), "old build");
  }
}

TEST_F(UpdaterTest, PluginCommandsReadTheirArguments) {
  serve("0.8.97", *release_key_);
  test::PluginCalls run;
  // The commands share one Updater, so the rid given out by check is still known to the later
  // calls.
  register_updater_plugin(run.table, std::make_shared<Updater>(settings()));
  // The first rid of a new Updater is 1, which the calls below use literally.
  EXPECT_TRUE(run("plugin:updater|check", "{}").starts_with(R"({"rid":1,"currentVersion":"0.8.96-beta")"));
  EXPECT_EQ(run("plugin:updater|download", "{}"),
            "err: invalid args `rid` for command `plugin:updater|download`: command plugin:updater|download "
            "missing required key rid");
  // The string "1" is not converted to a number, and its error differs from the one for an absent
  // key.
  EXPECT_EQ(run("plugin:updater|install", R"({"rid":"1"})"),
            "err: invalid args `rid` for command `plugin:updater|install`: invalid type: string \"1\", expected u32");
  EXPECT_EQ(run("plugin:updater|download", R"({"rid":7})"), "err: no update with rid 7");
  // Rid 1 was offered but never downloaded, so this error differs from the one for the unknown rid
  // 7.
  EXPECT_EQ(run("plugin:updater|install", R"({"rid":1})"), "err: the update has not been downloaded");
  // Does both steps in one call and accepts the event channel argument; success without a value is
  // written as "null".
  EXPECT_EQ(run("plugin:updater|download_and_install", R"({"rid":1,"onEvent":"__CHANNEL__:3"})"), "null");
  EXPECT_EQ(test::read_file(executable()), kNewBuild);
}

}  // namespace
}  // namespace veltrom::app
