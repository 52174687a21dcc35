#include "asset_build.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>

#include "assets/key_hash.hpp"
#include "text/base64.hpp"

namespace veltrom::assetgen {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` in `text` from `from` on, ignoring ASCII letter case; npos when absent.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size() && match; ++j) match = lower(text[i + j]) == needle[j];
    if (match) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the attributes of a start tag (the text between the tag name and ">") name `src`.
bool has_src_attribute(std::string_view attrs) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
    std::size_t name_start = i;
    while (i < attrs.size() && !is_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
    std::string name;
    for (char c : attrs.substr(name_start, i - name_start)) name += lower(c);
    if (name == "src") return true;
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_space(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        char quote = attrs[i++];
        while (i < attrs.size() && attrs[i] != quote) ++i;
        ++i;
      } else {
        while (i < attrs.size() && !is_space(attrs[i])) ++i;
      }
    }
    if (i == name_start) ++i;
  }
  return false;
}

std::string read_file(const std::filesystem::path& p, std::string& error) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    error = "cannot read " + p.string();
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// A C++ string literal of the bytes, split over lines. Octal escapes are always three digits, so
// a following digit never joins them.
void append_literal(std::string& out, std::string_view bytes, std::size_t per_line = 96) {
  if (bytes.empty()) {
    out += "\"\"";
    return;
  }
  std::size_t col = 0;
  out += '"';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      ++col;
    } else {
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
      col += 4;
    }
    if (col >= per_line && i + 1 < bytes.size()) {
      out += "\"\n    \"";
      col = 0;
    }
  }
  out += '"';
}

std::string string_view_literal(std::string_view text) {
  std::string out = "std::string_view(";
  append_literal(out, text, 1u << 30);
  out += ", " + std::to_string(text.size()) + ")";
  return out;
}

}  // namespace

std::string compress(std::string_view bytes) {
  std::size_t bound = BrotliEncoderMaxCompressedSize(bytes.size());
  if (bound == 0) bound = bytes.size() + 1024;
  std::string out(bound, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return "'sha256-" + text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), len)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = find_nocase(html, "<script", pos)) != std::string_view::npos) {
    std::size_t after_name = pos + 7;
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' && html[after_name] != '/') {
      pos = after_name;  // another element whose name begins with "script"
      continue;
    }
    std::size_t tag_end = html.find('>', after_name);
    if (tag_end == std::string_view::npos) break;
    std::string_view attrs = html.substr(after_name, tag_end - after_name);
    std::size_t body_start = tag_end + 1;
    std::size_t close = find_nocase(html, "</script", body_start);
    if (close == std::string_view::npos) break;
    if (!has_src_attribute(attrs)) out.emplace_back(html.substr(body_start, close - body_start));
    pos = close + 8;
  }
  return out;
}

std::expected<Placement, std::string> place_keys(const std::vector<std::string>& keys) {
  Placement p;
  const std::size_t n = keys.size();
  p.slot_of.assign(n, 0);
  if (n == 0) return p;
  const std::size_t bucket_count = n;
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[assets::key_bucket(keys[i], bucket_count)].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  p.seeds.assign(bucket_count, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> slots;
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) break;  // sorted by size: the rest are empty too
    bool placed = false;
    for (std::uint32_t seed = 1; seed < (1u << 24) && !placed; ++seed) {
      slots.clear();
      bool ok = true;
      for (std::size_t i : members) {
        std::size_t s = assets::key_slot(keys[i], seed, n);
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t k = 0; k < members.size(); ++k) {
        taken[slots[k]] = true;
        p.slot_of[members[k]] = slots[k];
      }
      p.seeds[b] = seed;
      placed = true;
    }
    if (!placed) return std::unexpected("no perfect hash found for " + std::to_string(n) + " keys");
  }
  return p;
}

std::expected<BuiltSet, std::string> build_asset_set(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return std::unexpected("not a folder: " + root.string());
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return std::unexpected("cannot list " + root.string() + ": " + ec.message());

  std::vector<BuiltAsset> assets;
  for (const auto& f : files) {
    BuiltAsset a;
    a.key = "/" + f.lexically_relative(root).generic_string();
    std::string error;
    a.raw = read_file(f, error);
    if (!error.empty()) return std::unexpected(error);
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(), [](const BuiltAsset& a, const BuiltAsset& b) { return a.key < b.key; });

  BuiltSet set;
  for (auto& a : assets) {
    a.stored = compress(a.raw);
    if (ends_with(a.key, ".js")) set.script_sources.push_back(sha256_source(a.raw));
    if (ends_with(a.key, ".html")) {
      auto& list = set.pages[a.key];
      for (const auto& body : inline_scripts(a.raw)) list.push_back(sha256_source(body));
    }
  }
  std::sort(set.script_sources.begin(), set.script_sources.end());

  std::vector<std::string> keys;
  keys.reserve(assets.size());
  for (const auto& a : assets) keys.push_back(a.key);
  auto placement = place_keys(keys);
  if (!placement) return std::unexpected(placement.error());
  set.seeds = std::move(placement->seeds);
  set.assets.resize(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) set.assets[placement->slot_of[i]] = std::move(assets[i]);
  return set;
}

std::string emit_cpp(const BuiltSet& set, std::string_view origin_note) {
  std::string out;
  out += "// Generated by veltrom-assetgen from ";
  out += origin_note;
  out += "; do not edit.\n";
  out += "#include <cstdint>\n\n#include \"assets/asset_set.hpp\"\n\nnamespace veltrom::assets {\n\nnamespace {\n\n";

  for (std::size_t i = 0; i < set.assets.size(); ++i) {
    out += "// " + set.assets[i].key + "\n";
    out += "const char kData" + std::to_string(i) + "[] =\n    ";
    append_literal(out, set.assets[i].stored);
    out += ";\n\n";
  }

  out += "const StoredAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < set.assets.size(); ++i) {
    const auto& a = set.assets[i];
    out += "    {" + string_view_literal(a.key) + ", kData" + std::to_string(i) + ", " +
           std::to_string(a.stored.size()) + ", " + std::to_string(a.raw.size()) + "},\n";
  }
  if (set.assets.empty()) out += "    {std::string_view(), nullptr, 0, 0},\n";
  out += "};\n\n";

  out += "const std::uint32_t kSeeds[] = {";
  for (std::size_t i = 0; i < set.seeds.size(); ++i)
    out += (i % 12 == 0 ? "\n    " : " ") + std::to_string(set.seeds[i]) + ",";
  if (set.seeds.empty()) out += "0";
  out += "\n};\n\n";

  auto source_list = [&](const std::string& name, const std::vector<std::string>& sources) {
    out += "const CspSource " + name + "[] = {\n";
    for (const auto& s : sources) out += "    {SourceKind::script, " + string_view_literal(s) + "},\n";
    if (sources.empty()) out += "    {SourceKind::script, std::string_view()},\n";
    out += "};\n\n";
  };
  source_list("kScriptSources", set.script_sources);
  std::size_t page_index = 0;
  for (const auto& [page, sources] : set.pages) source_list("kPage" + std::to_string(page_index++), sources);

  out += "const PageSources kPages[] = {\n";
  page_index = 0;
  for (const auto& [page, sources] : set.pages) {
    out += "    {" + string_view_literal(page) + ", std::span<const CspSource>(kPage" + std::to_string(page_index++) +
           ", " + std::to_string(sources.size()) + ")},\n";
  }
  if (set.pages.empty()) out += "    {std::string_view(), std::span<const CspSource>()},\n";
  out += "};\n\n";

  out += "const AssetTables kTables{\n";
  out += "    std::span<const StoredAsset>(kAssets, " + std::to_string(set.assets.size()) + "),\n";
  out += "    std::span<const std::uint32_t>(kSeeds, " + std::to_string(set.seeds.size()) + "),\n";
  out += "    std::span<const CspSource>(kScriptSources, " + std::to_string(set.script_sources.size()) + "),\n";
  out += "    std::span<const PageSources>(kPages, " + std::to_string(set.pages.size()) + "),\n";
  out += "};\n\n}  // namespace\n\n";
  out += "const AssetTables& embedded_asset_tables() { return kTables; }\n\n}  // namespace veltrom::assets\n";
  return out;
}

TablesView::TablesView(const BuiltSet& set) {
  for (const auto& a : set.assets) assets_.push_back({a.key, a.stored.data(), a.stored.size(), a.raw.size()});
  for (const auto& s : set.script_sources) scripts_.push_back({assets::SourceKind::script, s});
  for (const auto& [page, sources] : set.pages) {
    auto& list = page_lists_.emplace_back();
    for (const auto& s : sources) list.push_back({assets::SourceKind::script, s});
  }
  std::size_t i = 0;
  for (const auto& [page, sources] : set.pages) pages_.push_back({page, page_lists_[i++]});
  tables_ = {assets_, set.seeds, scripts_, pages_};
}

}  // namespace veltrom::assetgen
