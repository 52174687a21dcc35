/*
 * Writes a handful of pages, scripts and other files into a temporary dist folder, then runs the
 * asset builder over it. put() records the bytes it writes, so tests can compare the built set
 * with its sources. The built set and the view of its tables are made once, on the first call of
 * asset_fixture(), and are then shared read-only.
 */
#pragma once

// A small front-end build output folder and the asset set built from it.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "asset_build.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {

struct AssetFixture {
  AssetFixture() {
    put("index.html", kIndex);
    put("about.html", kAbout);
    put("docs/index.html", "<!doctype html><title>docs</title>");
    put("assets/index-Ab12_-x9.js", "abc");
    put("assets/copy-one.js", "export const same = 1;\n");
    put("assets/copy-two.js", "export const same = 1;\n");
    put("assets/empty.js", "");
    put("assets/index-Zz.css", "body{color:red}");
    put("badges/founding-member.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // The explicit length of 16 is needed because the bytes contain zeros, at which a plain C
    // string would end.
    put("logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    std::string worklet;
    // Gives a long script with varied text, such as "x[7919]=1;" followed by "x[5831]=2;", so
    // compression has real work to do.
    for (int i = 0; i < 20000; ++i) worklet += "x[" + std::to_string(i * 7919 % 10007) + "]=" + std::to_string(i) + ";";
    put("audio/noise-worklet.js", worklet);
    auto built = assetgen::build_asset_set(dir.path() / "dist");
    if (!built) throw std::runtime_error(built.error());
    set = std::make_unique<assetgen::BuiltSet>(std::move(*built));
    view = std::make_unique<assetgen::TablesView>(*set);
  }

  // Paths are relative and have no leading slash; the asset keys are the same paths with "/" in
  // front.
  void put(const std::string& rel, const std::string& bytes) {
    auto p = dir.path() / "dist" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    files[rel] = bytes;
  }

  static constexpr const char* kIndex =
      "<!doctype html><html lang=\"tr\"><head><meta charset=\"UTF-8\">"
      "<script type=\"module\" crossorigin src=\"/assets/index-Ab12_-x9.js\"></script>"
      "</head><body><div id=\"app\"></div></body></html>";
  // Two inline scripts (one with attributes) around one loaded by key.
  static constexpr const char* kAbout =
      "<html><SCRIPT>window.a = 1;</SCRIPT><script src=\"/assets/copy-one.js\"></script>"
      "<script type=\"module\" data-x='y'>window.b = 2;</script><scripts>not one</scripts></html>";

  // Declared first and so destroyed last, after the view and then the set it was made from.
  TempDir dir;
  std::map<std::string, std::string> files;
  std::unique_ptr<assetgen::BuiltSet> set;
  std::unique_ptr<assetgen::TablesView> view;
};

// Built once per test program.
inline const AssetFixture& asset_fixture() {
  static const AssetFixture fixture;
  return fixture;
}

}  // namespace veltrom::test
