#include "text/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "text/hex.hpp"
#include "text/percent_encoding.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace veltrom::text {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kForbiddenHost = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);

bool forbidden_host_char(char c) { return kForbiddenHost.find(c) != std::string_view::npos; }

bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// An IPv4 number ("0x" hexadecimal, leading "0" octal, else decimal); none on failure. Values
// saturate far above 2^32 (they are refused later anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_digit_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value > (std::uint64_t{1} << 40) ? value : value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (auto label : split(domain, '.')) punycode = punycode || ascii_lower(label).starts_with("xn--");
  if (ascii && !punycode) return ascii_lower(domain);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  std::string result = ascii_lower(out);
  idn2_free(out);
  if (result.empty()) return std::nullopt;
  return result;
}

// The host of a special URL in its text form; none when it does not parse.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    std::string inner(input.substr(1, input.size() - 2));
    // inet_pton reads up to the first NUL; the address is the whole text between the brackets.
    if (inner.find('\0') != std::string::npos) return std::nullopt;
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
    return ascii_lower(input);
  }
  auto ascii = domain_to_ascii(utf8_lossy(percent_decode(input)));
  if (!ascii) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_char)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool valid_port(std::string_view port) {
  if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

bool is_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }

bool is_dot_dot(std::string_view seg) {
  std::string lower = ascii_lower(seg);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of a special URL: segments split at "/" or "\", dot segments resolved.
std::string resolve_path(std::string_view input) {
  std::vector<std::string_view> segments;
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    auto at = input.find_first_of("/\\", start);
    bool last = at == std::string_view::npos;
    std::string_view seg = input.substr(start, last ? std::string_view::npos : at - start);
    if (is_dot_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    start = at + 1;
  }
  std::string path;
  for (auto seg : segments) {
    path += '/';
    path += seg;
  }
  return path.empty() ? "/" : path;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  std::string_view s = text;

  if (s.empty() || !is_alpha(s.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() &&
         (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  WebUrl url;
  url.scheme = ascii_lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);

  if (url.scheme == "file") return url;
  bool special = is_special(url.scheme);
  if (!special && !rest.starts_with("//")) return url;

  // The authority: after the slashes, up to the path, query or fragment.
  std::string_view slashes = special ? "/\\" : "/";
  std::size_t begin = special ? rest.find_first_not_of(slashes) : 2;
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#", begin);
  std::string_view authority = rest.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  bool in_brackets = false;
  std::size_t port_colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, port_colon);
  if (port_colon != std::string_view::npos && !valid_port(authority.substr(port_colon + 1))) return std::nullopt;

  if (special) {
    auto parsed = parse_special_host(host);
    if (!parsed) return std::nullopt;
    url.host = std::move(*parsed);
  } else {
    if (!host.empty() && host.front() == '[') {
      auto parsed = parse_special_host(host);
      if (!parsed) return std::nullopt;
      url.host = std::move(*parsed);
    } else {
      if (std::any_of(host.begin(), host.end(), forbidden_host_char)) return std::nullopt;
      url.host = std::string(host);
    }
    return url;
  }

  std::string_view before_fragment = tail.substr(0, tail.find('#'));
  auto q = before_fragment.find('?');
  url.path = resolve_path(before_fragment.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(before_fragment.substr(q + 1));
  return url;
}

std::string query_value(std::string_view query, std::string_view key) {
  for (auto member : split(query, '&')) {
    auto eq = member.find('=');
    std::string_view name = member.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : member.substr(eq + 1);
    if (form_decode(name) == key) return form_decode(value);
  }
  return {};
}

}  // namespace veltrom::text
