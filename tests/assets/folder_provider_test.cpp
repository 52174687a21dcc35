/*
 * Lays out a small page folder in a temporary directory, with one file beside it that must stay
 * out of reach, and asks a provider rooted at that folder for a range of request targets. A target
 * that names a file gets that file, and the others get index.html with status 200. Once index.html
 * is removed, nothing is left to fall back on.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "assets/asset_provider.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::assets {
namespace {

TEST(FolderAssetProvider, ServesFilesOfTheFolderOnly) {
  test::TempDir tmp;
  auto root = tmp.path() / "dist";
  std::filesystem::create_directories(root / "assets");
  std::filesystem::create_directories(root / "badges");
  std::ofstream(root / "index.html") << "INDEX";
  std::ofstream(root / "assets/app-x1.js") << "JS";
  std::ofstream(root / "badges/beta-tester.svg") << "SVG";
  // Lies one level above the served root, so a target that climbed out through ".." would show up
  // as SECRET instead of INDEX.
  std::ofstream(tmp.path() / "secret.txt") << "SECRET";
  FolderAssetProvider provider(root);

  struct Case {
    std::string target, body, type;
  };
  const Case cases[] = {
      {"/", "INDEX", "text/html"},
      {"/index.html?x=1", "INDEX", "text/html"},
      {"/assets/app-x1.js?v=2", "JS", "text/javascript"},
      {"/assets/app-x1.js/", "JS", "text/javascript"},
      {"/badges/beta%2Dtester.svg", "SVG", "image/svg+xml"},
      {"/no/such/page", "INDEX", "text/html"},
      {"/INDEX.HTML", "INDEX", "text/html"},
      {"/../secret.txt", "INDEX", "text/html"},
      {"/%2e%2e/secret.txt", "INDEX", "text/html"},
      {"/assets/%2E%2E/%2E%2E/secret.txt", "INDEX", "text/html"},
      {"/bad%zzescape", "INDEX", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = provider.serve(c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_EQ(r->content_type, c.type) << c.target;
  }

  // The provider already exists at this point, so the empty answer also shows that the fallback
  // page is looked up per request.
  std::filesystem::remove(root / "index.html");
  EXPECT_FALSE(provider.serve("/missing").has_value());
}

}  // namespace
}  // namespace veltrom::assets
