/*
 * Tests the asset builder and the AssetSet that reads its tables: script digests for the content
 * policy, brotli storage, and lookup by perfect hash. Most tests compare the shared fixture's
 * recorded files with what the built set returns. The last one applies the same comparison to the
 * tables compiled into the program, using the front-end folder on disk as reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "asset_fixture.hpp"
#include "assets/asset_set.hpp"
#include "assets/key_hash.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::assets {
namespace {

using test::AssetFixture;

TEST(AssetGen, DigestSourcesOfKnownInputs) {
  struct Case {
    std::string bytes, source;
  };
  const Case cases[] = {
      {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
      {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
  };
  for (const auto& c : cases) {
    auto s = assetgen::sha256_source(c.bytes);
    EXPECT_EQ(s, c.source);
    // The length is fixed: eight characters for the opening quote and "sha256-", 44 of base64 for
    // 32 bytes, and the closing quote, 53 in all.
    EXPECT_EQ(s.size(), 53u);
  }
}

TEST(AssetGen, ScriptSourcesNameEveryScriptSortedWithDuplicatesKept) {
  const AssetFixture& fx = test::asset_fixture();
  std::vector<std::string> expected;
  for (const auto& [rel, bytes] : fx.files) {
    if (rel.ends_with(".js")) expected.push_back(assetgen::sha256_source(bytes));
  }
  // The map yields files by path, while the builder lists digests in sorted order, so the
  // expectation is sorted too.
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 5u);  // two copies of one script stay two entries
  EXPECT_EQ(fx.set->script_sources, expected);

  AssetSet set(fx.view->tables());
  auto served = set.script_sources_for("/index.html");
  ASSERT_EQ(served.size(), expected.size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    EXPECT_EQ(served[i].kind, SourceKind::script);
    EXPECT_EQ(served[i].text, expected[i]);
  }
}

TEST(AssetGen, PagesListTheirInlineScripts) {
  const AssetFixture& fx = test::asset_fixture();
  const std::map<std::string, std::vector<std::string>> expected = {
      {"/about.html", {assetgen::sha256_source("window.a = 1;"), assetgen::sha256_source("window.b = 2;")}},
      {"/docs/index.html", {}},
      {"/index.html", {}},
  };
  EXPECT_EQ(fx.set->pages, expected);

  AssetSet set(fx.view->tables());
  auto about = set.script_sources_for("/about.html");
  // A page's own inline scripts come after the shared list in page order, so "window.b" is last. A
  // key that is no page, like the logo below, gets the shared list alone.
  ASSERT_EQ(about.size(), fx.set->script_sources.size() + 2);
  EXPECT_EQ(about.back().text, assetgen::sha256_source("window.b = 2;"));
  EXPECT_EQ(set.script_sources_for("/logo.png").size(), fx.set->script_sources.size());
}

TEST(AssetGen, EveryAssetRoundTripsThroughBrotliWithA22BitWindow) {
  const AssetFixture& fx = test::asset_fixture();
  AssetSet set(fx.view->tables());
  ASSERT_EQ(set.list().size(), fx.files.size());
  for (const auto& [rel, bytes] : fx.files) {
    std::string key = "/" + rel;
    auto got = set.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, bytes) << key;
    const StoredAsset* stored = set.find(key);
    ASSERT_NE(stored, nullptr);
    if (bytes.empty()) continue;  // the empty stream names no window
    // Stream header: the window size is 17 + the 3 bits after the first bit set.
    auto first = static_cast<unsigned char>(stored->data[0]);
    ASSERT_EQ(first & 1, 1) << key;
    // A first byte of 0x0B, for example, has its lowest bit set and 5 in the next three bits,
    // which gives 17 + 5 = 22.
    EXPECT_EQ(17 + ((first >> 1) & 7), 22) << key;
  }
  const StoredAsset* worklet = set.find("/audio/noise-worklet.js");
  ASSERT_NE(worklet, nullptr);
  EXPECT_LT(worklet->size * 3, worklet->raw_size);
}

TEST(AssetGen, PerfectHashFindsEveryKeyAndNothingElse) {
  const AssetFixture& fx = test::asset_fixture();
  AssetSet set(fx.view->tables());
  for (const auto& [rel, bytes] : fx.files) {
    const StoredAsset* a = set.find("/" + rel);
    ASSERT_NE(a, nullptr) << rel;
    EXPECT_EQ(a->key, "/" + rel);
  }
  // A hash gives a slot for any text, so these near misses are rejected only if the stored key is
  // compared as well.
  for (std::string_view missing : {"/INDEX.HTML", "/index.htm", "index.html", "/assets/", "/", "", "/logo.png/",
                                   "/badges/founding%2Dmember.svg"}) {
    EXPECT_EQ(set.find(missing), nullptr) << missing;
    EXPECT_FALSE(set.get(missing).has_value()) << missing;
  }
}

TEST(AssetGen, PlacementGivesEveryKeyItsOwnSlot) {
  // Covers the empty set and the smallest ones, where bucket or slot arithmetic has its limits, as
  // well as a large one.
  for (std::size_t n : {0u, 1u, 2u, 138u, 2000u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i) + ".js");
    auto placed = assetgen::place_keys(keys);
    ASSERT_TRUE(placed.has_value()) << n;
    std::vector<bool> used(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t slot = placed->slot_of[i];
      // With n keys and n slots, no slot used twice means that none stays empty.
      ASSERT_FALSE(used[slot]) << n;
      used[slot] = true;
      // Repeats the lookup's own steps: the key picks a bucket, the bucket's seed picks the slot.
      // The result must be the slot the builder chose, or find() would look in the wrong place.
      std::uint32_t seed = placed->seeds[key_bucket(keys[i], placed->seeds.size())];
      EXPECT_EQ(key_slot(keys[i], seed, n), slot);
    }
  }
}

TEST(AssetGen, AnEmptyFolderGivesAnEmptySetAndAMissingFolderFails) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "dist");
  // A folder without files is a valid, empty set; only a folder that does not exist is an error.
  auto built = assetgen::build_asset_set(tmp.path() / "dist");
  ASSERT_TRUE(built.has_value());
  assetgen::TablesView view(*built);
  AssetSet set(view.tables());
  EXPECT_EQ(set.find("/index.html"), nullptr);
  EXPECT_TRUE(set.script_sources_for("/index.html").empty());
  EXPECT_FALSE(assetgen::build_asset_set(tmp.path() / "nope").has_value());
}

// The tables compiled into this build hold the repository's front end.
TEST(EmbeddedAssets, HoldTheFrontEndFolder) {
  const AssetSet& set = embedded_assets();
  std::filesystem::path root = std::filesystem::path(VELTROM_SOURCE_DIR) / "frontend";
  std::vector<std::string> digests;
  std::size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
    if (!f.is_regular_file()) continue;
    ++files;
    std::string key = std::string("/").append(f.path().lexically_relative(root).generic_string());
    std::string bytes = test::read_file(f.path());
    auto got = set.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, bytes) << key;
    if (key.ends_with(".js")) digests.push_back(assetgen::sha256_source(bytes));
  }
  // The loop shows that each file is in the tables; equal counts show that the tables hold nothing
  // beyond them.
  EXPECT_EQ(set.list().size(), files);
  std::sort(digests.begin(), digests.end());
  std::vector<std::string> listed;
  for (const auto& s : set.tables().script_sources) listed.emplace_back(s.text);
  // The embedded list is compared as it stands, so it must already be sorted, duplicates included.
  EXPECT_EQ(listed, digests);
  // Equal sizes mean that the index page adds no inline script digests of its own.
  EXPECT_TRUE(set.script_sources_for("/index.html").size() == digests.size());
}

}  // namespace
}  // namespace veltrom::assets
