/*
 * Takes an absolute URL apart and codes the names and values of form data. The parser works from
 * left to right over a cleaned copy of the text: scheme, authority, port, host, then path and
 * query. A host is percent-decoded, repaired to valid UTF-8, turned into ASCII, checked for
 * forbidden characters and, when its last label looks numeric, read as an IPv4 address. One UTF-8
 * scanner serves both the repair and the validity check. The functions keep no state between
 * calls, and a part that fails to parse makes the whole URL none.
 */
#include "commands/web_url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "session/text.hpp"

namespace veltrom::commands {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hexadecimal digit; callers test the sign before they use the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at `i`, or the length of its maximal ill-formed
// prefix negated (at least 1).
int sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  int len;
  // These bounds apply to the second byte only. They are narrowed for four lead bytes: E0 and F0
  // would otherwise admit overlong forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF cannot start a sequence, so they are skipped one at a time.
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // The text ends inside the sequence: E2 82 at the very end gives -2, and both bytes count as
    // one error.
    if (i + k >= s.size()) return -k;
    unsigned char next = byte(i + k);
    if (k == 1 ? (next < lo || next > hi) : (next < 0x80 || next > 0xBF)) return -k;
  }
  return len;
}

// Copies well-formed sequences and puts one U+FFFD in place of each ill-formed prefix. The
// scanner's result is never 0, so the loop always moves on.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int n = sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// Decodes to raw bytes, which need not be UTF-8. A "%" without two hexadecimal digits after it
// stays as it is, so "%4" and "%zz" come out unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The explicit length is needed because the set begins with a NUL, at which a view built from the
// bare literal would end.
constexpr std::string_view kForbiddenHost = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);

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
  // The prefix is cut before the digits are read, so "0x" alone leaves no digits and counts as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    // One digit reader serves all three bases; this test refuses "8" in an octal number and "a" in
    // a decimal one.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value > (std::uint64_t{1} << 40) ? value : value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return value;
}

// Gives at least one part, even for an empty text, so callers may use back() directly. Empty parts
// are kept: "a..b" gives "a", "" and "b". The parts are views into `s`.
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

// Decides whether a host must be an IPv4 address. One trailing dot is ignored. A last label made
// of digits counts even when it is no valid number: "a.09" is sent to the IPv4 parser and refused
// there.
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
  // The last number must fit its remaining bytes: with four numbers the limit is 256, with three
  // 65536, with one 2^32.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // The leading numbers go to the top bytes in order: the first is shifted by 24 bits, the second
  // by 16, the third by 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Plain ASCII without an "xn--" label is only lower-cased and skips the library. Other names go
// through libidn2, which also checks labels that arrive already in Punycode.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (auto label : split(domain, '.')) punycode = punycode || session::ascii_lower(label).starts_with("xn--");
  if (ascii && !punycode) return session::ascii_lower(domain);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  // The result is copied before the library's buffer is given back with idn2_free.
  std::string result = session::ascii_lower(out);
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
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
    // The address is only checked, not normalised, so two spellings of one IPv6 address stay
    // different texts.
    return session::ascii_lower(input);
  }
  auto ascii = domain_to_ascii(utf8_lossy(percent_decode(input)));
  if (!ascii) return std::nullopt;
  // This check has to follow the decoding: "a%2Fb" holds no slash as written but becomes "a/b" and
  // is refused here.
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_char)) return std::nullopt;
  // From here on there is no way back to a domain: "1.2.3.4.5" looks numeric, has too many parts
  // and makes the host invalid.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Expects a lower-cased scheme. "file" is not listed because the parser returns for it before
// asking.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// An empty port is accepted, as in "host:". Stopping as soon as the value passes 65535 keeps a
// long run of digits from overflowing.
bool valid_port(std::string_view port) {
  if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

bool is_dot(std::string_view seg) { return seg == "." || session::ascii_lower(seg) == "%2e"; }

// A dot may also be written as "%2e" in either case, so these spellings climb a level just as ".."
// does.
bool is_dot_dot(std::string_view seg) {
  std::string lower = session::ascii_lower(seg);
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
    // ".." at the root removes nothing. When a dot segment comes last, an empty segment is added
    // to keep the closing slash: "/a/b/.." gives "/a/", while "/a/../c" gives "/c".
    if (is_dot_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      // Empty segments are kept, so "/a//b" stays as it is, and escapes in a segment are not
      // decoded.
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

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    int n = sequence_at(text, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<WebUrl> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  // The views below point into `text`, not `raw`; the result copies what it keeps, so nothing
  // refers to `text` after the return.
  std::string_view s = text;

  if (s.empty() || !is_alpha(s.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  WebUrl url;
  url.scheme = session::ascii_lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);

  // For "file", and for other schemes without "//" such as "mailto:", only the scheme is filled
  // in, and what follows is not checked.
  if (url.scheme == "file") return url;
  bool special = is_special(url.scheme);
  if (!special && !rest.starts_with("//")) return url;

  // The authority: after the slashes, up to the path, query or fragment.
  std::string_view slashes = special ? "/\\" : "/";
  // A special scheme may be followed by any number of slashes or backslashes, even none; other
  // schemes need exactly "//" before the authority.
  std::size_t begin = special ? rest.find_first_not_of(slashes) : 2;
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#", begin);
  std::string_view authority = rest.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  // The last "@" ends the user information, which is dropped: "a@b@host" leaves "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  bool in_brackets = false;
  std::size_t port_colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // A colon inside brackets belongs to an IPv6 address: in "[::1]:80" only the one after "]"
    // starts the port.
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, port_colon);
  // The port is checked but not stored, so callers cannot read it from the result.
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
      // The host of another scheme is kept as written, with its case and escapes, and may be
      // empty.
      url.host = std::string(host);
    }
    // Path and query stay unset for these schemes.
    return url;
  }

  // The fragment is cut off first, so a "?" after "#" does not start a query.
  std::string_view before_fragment = tail.substr(0, tail.find('#'));
  auto q = before_fragment.find('?');
  url.path = resolve_path(before_fragment.substr(0, q));
  // A bare "?" gives an empty query, which differs from none.
  if (q != std::string_view::npos) url.query = std::string(before_fragment.substr(q + 1));
  return url;
}

// Bytes are collected first and repaired as UTF-8 at the end, since one character may span several
// escapes: "%C3%A9" becomes "é" only when both bytes are together.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

// Works byte by byte on unsigned values, so both hexadecimal digits index within kHex. "a b+"
// gives "a+b%2B", which form_decode turns back into the same text.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string query_value(std::string_view query, std::string_view key) {
  // The query is split before decoding, so an escaped "%26" or "%3D" stays part of its value. Only
  // the first "=" separates: "k=a=b" gives "a=b", and "k" alone gives an empty text.
  for (auto member : split(query, '&')) {
    auto eq = member.find('=');
    std::string_view name = member.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : member.substr(eq + 1);
    if (form_decode(name) == key) return form_decode(value);
  }
  return {};
}

}  // namespace veltrom::commands
