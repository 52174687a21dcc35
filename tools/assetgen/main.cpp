// veltrom-assetgen FOLDER OUTPUT.cpp
// Reads the front end's build output folder and writes the C++ source of the embedded asset
// tables. The output is rewritten only when its text changes.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "asset_build.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veltrom-assetgen FOLDER OUTPUT.cpp\n");
    return 2;
  }
  std::filesystem::path root = argv[1];
  std::filesystem::path output = argv[2];
  try {
    auto set = veltrom::assetgen::build_asset_set(root);
    if (!set) {
      std::fprintf(stderr, "veltrom-assetgen: %s\n", set.error().c_str());
      return 1;
    }
    std::string text = veltrom::assetgen::emit_cpp(*set, root.filename().string());
    std::ifstream old(output, std::ios::binary);
    if (old) {
      std::ostringstream s;
      s << old.rdbuf();
      if (s.str() == text) return 0;
    }
    std::filesystem::create_directories(output.parent_path());
    std::filesystem::path tmp = output;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) {
        std::fprintf(stderr, "veltrom-assetgen: cannot write %s\n", tmp.c_str());
        return 1;
      }
    }
    std::filesystem::rename(tmp, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrom-assetgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
