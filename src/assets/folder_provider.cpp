/*
 * Answers a request from a folder on disk by trying several file names in turn until one opens.
 * The target is cut at its query and decoded before the segments are checked, so an encoded ".."
 * is judged in its decoded form. Nothing is cached: a changed file shows on the next request.
 */
#include <fstream>
#include <sstream>

#include "assets/asset_provider.hpp"
#include "text/percent_encoding.hpp"

namespace veltrom::assets {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A relative path made of plain segments only: no "..", no ".", no empty segment, no NUL.
bool is_plain_relative(std::string_view rel) {
  if (rel.empty()) return false;
  size_t start = 0;
  // The "<=" lets a trailing slash produce a last, empty segment: for "a/" the second round starts
  // at 2, the size, and the path is refused.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    auto seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".json", "application/json"}, {".wasm", "application/wasm"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".jpg", "image/jpeg"},        {".webp", "image/webp"},
  };
  for (const auto& e : kTypes) {
    if (ends_with(path, e.ext)) return e.type;
  }
  return "application/octet-stream";
}

FolderAssetProvider::FolderAssetProvider(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<AssetResponse> FolderAssetProvider::serve(std::string_view target) const {
  auto cut = target.find_first_of("?#");
  std::string_view path = target.substr(0, cut);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto decoded = text::percent_decode_strict(path);
  // A path that does not decode counts as empty and so becomes index.html.
  std::string rel = decoded ? *decoded : std::string();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty()) rel = "index.html";

  // "/about" tries about, about.html, about/index.html, then the root's index.html.
  std::vector<std::string> candidates = {rel, rel + ".html", rel + "/index.html", "index.html"};
  for (const auto& c : candidates) {
    // Refusal drops only this candidate: for "../x" the first three fail here and index.html is
    // still tried.
    if (!is_plain_relative(c)) continue;
    auto file = root_ / c;
    std::error_code ec;
    // With the error code, a path that cannot be examined is skipped instead of throwing.
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream body;
    body << in.rdbuf();
    AssetResponse r;
    r.content_type = std::string(content_type_for(c));
    r.body = std::move(body).str();
    return r;
  }
  return std::nullopt;
}

}  // namespace veltrom::assets
