/*
 * Reads JSON text with one recursive-descent parser that can do three things with what it reads:
 * build a Value tree, write the text again compactly with sorted keys, or skip everything but
 * chosen members of the top-level object. The mode is set by the run function through text_,
 * skipping_ and select_, and parse_value branches on it at strings, lists and objects, so all
 * three share one grammar, one depth limit and one set of faults. Functions report failure by
 * returning false after filling error_, and the first fault ends the run. Behind the parser stand
 * the public entry points, the line and column search and the UTF-8 check.
 */
#include "json/parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "json/map.hpp"
#include "json/write.hpp"

namespace veltrom::json {

namespace {

// The message half of a ParseError; ParseError::text() adds the line and column.
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does no checking of its own: parse_escape keeps surrogates away from it. For example 0x20AC
// takes the three-byte branch and gives E2 82 AC.
void push_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // The caller keeps i below the size, so the subtraction cannot wrap; a sequence cut off by the
  // end of the text counts as malformed.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, encoded surrogates and values above 0x10FFFF, which the lead byte
  // alone does not rule out: ED A0 80 decodes to 0xD800 and returns 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// Reads a key between the quotes of its text as append_string wrote it, byte by byte. The
// escapes that writer uses are \" \\ \b \f \n \r \t and \u00XX.
class WrittenKey {
 public:
  // Expects both quotes to be present; they are cut off here.
  explicit WrittenKey(std::string_view quoted) : s_(quoted.substr(1, quoted.size() - 2)) {}

  // The next byte of the key, or -1 after the last.
  int next() {
    if (i_ >= s_.size()) return -1;
    const auto c = static_cast<unsigned char>(s_[i_++]);
    if (c != '\\') return c;
    const char e = s_[i_++];
    switch (e) {
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'u': {
        const int code =
            hex_value(static_cast<unsigned char>(s_[i_ + 2])) * 16 + hex_value(static_cast<unsigned char>(s_[i_ + 3]));
        i_ += 4;
        return code;
      }
      default:
        return static_cast<unsigned char>(e);  // a quote or a backslash
    }
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Byte order of two keys given as written (quoted and escaped).
bool written_key_less(std::string_view a, std::string_view b) {
  // The decoded bytes are compared because escapes sort differently from what they stand for: a
  // newline (0x0A) belongs before A (0x41), but its written form starts with a backslash (0x5C).
  // The -1 at the end of a key puts a prefix before the longer key.
  WrittenKey x(a);
  WrittenKey y(b);
  for (;;) {
    const int p = x.next();
    const int q = y.next();
    if (p != q) return p < q;
    if (p < 0) return false;
  }
}

// Holds the text as a view, so the text must outlive the parser. The run functions leave state
// behind, pointers to their locals among it, so one parser serves one run.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, ParseError> run() {
    Value v;
    if (!parse_value(v) || !parse_end()) return std::unexpected(std::move(error_));
    return v;
  }

  // The value written in compact map form instead of built (see compact_map_form).
  std::expected<std::string, ParseError> run_map_form_text() {
    std::string out;
    out.reserve(s_.size());
    text_ = &out;
    Value scalar;
    if (!parse_value(scalar) || !parse_end()) return std::unexpected(std::move(error_));
    return out;
  }

  // The named members of the top-level object (see parse_members); every other value is read and
  // dropped.
  std::expected<Value, ParseError> run_members(std::span<const std::string_view> keys, Keep keep) {
    // kept starts as an empty object and stays so when the top-level value is not an object.
    Selection selection{.kept = Value::object(), .keys = keys, .keep = keep};
    select_ = &selection;
    skipping_ = true;
    Value dropped;
    if (!parse_value(dropped) || !parse_end()) return std::unexpected(std::move(error_));
    return std::move(selection.kept);
  }

 private:
  // Fault at the bytes consumed so far.
  bool error(const char* message) { return fail_at(message, i_); }
  // Fault at the byte about to be read.
  bool peek_error(const char* message) { return fail_at(message, std::min(s_.size(), i_ + 1)); }
  // Returns false so that callers can hand the failure straight on. The position is found by
  // scanning the text from its start, a cost paid only on failure.
  bool fail_at(const char* message, std::size_t offset) {
    error_.message = message;
    error_.offset = offset;
    error_.position = position_of(s_, offset);
    return false;
  }

  // -1 marks the end of the text and cannot be confused with a byte, since bytes come back as 0 to
  // 255.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  // Nothing but white space after the value.
  bool parse_end() { return parse_whitespace() < 0 || peek_error(kTrailingCharacters); }

  // Returns the next byte that is not white space without consuming it, or -1 at the end.
  int parse_whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  // Reads one value and leaves i_ just past it. In text mode the result goes to text_ and `out` is
  // mere scratch space for scalars; while skipping, lists and objects leave `out` untouched.
  bool parse_value(Value& out) {
    const int c = parse_whitespace();
    if (c < 0) return peek_error(kEofValue);
    const std::size_t begin = i_;
    switch (c) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = Value(nullptr);
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = Value(true);
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = Value(false);
        break;
      case '-':
        ++i_;
        if (!parse_number(out, begin, false)) return false;
        break;
      case '"': {
        ++i_;
        // The string is decoded straight into the output between its quotes, with no temporary
        // copy.
        if (text_ != nullptr) {
          text_->push_back('"');
          if (!parse_string(*text_)) return false;
          text_->push_back('"');
          return true;
        }
        std::string str;
        if (!parse_string(str)) return false;
        out = Value(std::move(str));
        break;
      }
      case '[':
        // The counter starts at kMaxDepth + 1, so kMaxDepth nested brackets are accepted and the
        // next one is refused before the recursion goes deeper. It is given back only on success,
        // because a fault ends the whole run.
        if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
        ++i_;
        if (!(text_ != nullptr ? write_array() : skipping_ ? skip_items(false) : parse_array(out))) return false;
        ++remaining_depth_;
        if (text_ != nullptr || skipping_) return true;
        break;
      case '{':
        if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
        ++i_;
        if (!(text_ != nullptr ? write_object() : skipping_ ? skip_items(true) : parse_object(out))) return false;
        ++remaining_depth_;
        if (text_ != nullptr || skipping_) return true;
        break;
      default:
        if (is_digit(c)) {
          if (!parse_number(out, begin, true)) return false;
          break;
        }
        return peek_error(kExpectedValue);
    }
    if (text_ != nullptr) {
      write_compact(out, *text_);  // a scalar
      return true;
    }
    // Remembers which bytes of the text the value came from, from its first byte to one past its
    // last.
    out.set_source(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(i_));
    return true;
  }

  // The first letter has been consumed by the caller. The text "nul" ends in the end-of-text
  // fault, "nulx" in the expected-ident one.
  bool parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ >= s_.size()) return error(kEofValue);
      if (s_[i_++] != *p) return error(kExpectedIdent);
    }
    return true;
  }

  // The sign, if any, is consumed; `begin` is where the literal starts.
  bool parse_number(Value& out, std::size_t begin, bool positive) {
    if (i_ >= s_.size()) return error(kEofValue);
    const int first = static_cast<unsigned char>(s_[i_++]);
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (first == '0') {
      // A leading zero may not be followed by another digit, so 01 is refused while 0, 0.5 and 0e1
      // go on.
      if (is_digit(peek())) return peek_error(kInvalidNumber);
    } else if (is_digit(first)) {
      magnitude = static_cast<std::uint64_t>(first - '0');
      while (is_digit(peek())) {
        const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        if (!overflow) {
          // Tests before multiplying, so the product cannot wrap. With magnitude
          // 1844674407370955161 a further 5 still fits and gives 18446744073709551615; a further 6
          // sets overflow.
          if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            overflow = true;
          } else {
            magnitude = magnitude * 10 + d;
          }
        }
        // Digits are still consumed after an overflow, so that the literal is read to its end and
        // a fraction or exponent can still turn it into a double.
        ++i_;
      }
    } else {
      return error(kInvalidNumber);
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      bool digit = false;
      while (is_digit(peek())) {
        ++i_;
        digit = true;
      }
      // At least one digit must follow the point: "1." at the end of the text is an end-of-text
      // fault, "1.x" an invalid number.
      if (!digit) return peek() >= 0 ? peek_error(kInvalidNumber) : peek_error(kEofValue);
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) return error(kEofValue);
      if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return error(kInvalidNumber);
      while (is_digit(peek())) ++i_;
    }
    if (!is_float && overflow) {
      // No 64-bit type holds it: kept as written.
      // A literal beyond the range of doubles stays refused, as before.
      const std::string_view literal = s_.substr(begin, i_ - begin);
      double d = 0;
      const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), d);
      if (res.ec == std::errc::result_out_of_range) return error(kNumberOutOfRange);
      out = Value(BigInteger{std::string(literal)});
      return true;
    }
    if (!is_float) {
      if (positive) {
        out = Value(magnitude);
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // An integer -0 becomes the unsigned 0, whereas -0.0 takes the floating path and keeps its
      // sign.
      if (magnitude == 0) {
        out = Value(std::uint64_t{0});
        return true;
      }
      if (magnitude <= kMinMagnitude) {
        // The lowest 64-bit value is a case of its own because its magnitude, 2^63, has no
        // positive int64_t to negate.
        out = Value(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude));
        return true;
      }
      // The magnitude fits 64 unsigned bits, but its negative fits no 64-bit type, as with
      // -9223372036854775809; the literal is kept as written.
      out = Value(BigInteger{std::string(s_.substr(begin, i_ - begin))});
      return true;
    }
    double d = 0;
    const char* b = s_.data() + begin;
    const char* e = s_.data() + i_;
    const auto res = std::from_chars(b, e, d);
    // from_chars gives the same code for too large and too small. Too large is a fault; too small
    // is rounded to a zero with the literal's sign, so -1e-400 reads as -0.0.
    if (res.ec == std::errc::result_out_of_range) {
      if (is_huge(std::string_view(b, static_cast<std::size_t>(e - b)))) return error(kNumberOutOfRange);
      d = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || res.ptr != e) {
      return error(kInvalidNumber);
    }
    out = Value(d);
    return true;
  }

  // For a literal that does not fit a double: true when it is too large, false when too small.
  static bool is_huge(std::string_view lit) {
    std::size_t k = 0;
    if (k < lit.size() && lit[k] == '-') ++k;
    long long point = 0;  // decimal exponent of the first significant digit
    bool seen_sig = false;
    bool after_dot = false;
    long long int_digits = 0, leading_frac_zeros = 0;
    for (; k < lit.size() && lit[k] != 'e' && lit[k] != 'E'; ++k) {
      if (lit[k] == '.') {
        after_dot = true;
        continue;
      }
      if (!after_dot) {
        if (seen_sig || lit[k] != '0') {
          seen_sig = true;
          ++int_digits;
        }
      } else if (!seen_sig) {
        if (lit[k] == '0') {
          ++leading_frac_zeros;
        } else {
          seen_sig = true;
        }
      }
    }
    point = int_digits > 0 ? int_digits : -leading_frac_zeros;
    long long exp = 0;
    if (k < lit.size()) {
      ++k;
      bool neg = false;
      if (k < lit.size() && (lit[k] == '+' || lit[k] == '-')) neg = lit[k++] == '-';
      for (; k < lit.size(); ++k) {
        // Growth stops once the exponent reaches 100000000, so a very long run of exponent digits
        // cannot overflow the sum.
        if (exp < 100000000) exp = exp * 10 + (lit[k] - '0');
      }
      if (neg) exp = -exp;
    }
    return point + exp > 0;
  }

  // The opening quote is consumed. Into the output of text mode the string goes as append_string
  // writes it: what an escape stands for is escaped again where that writer escapes it.
  bool parse_string(std::string& out) {
    for (;;) {
      const std::size_t run = i_;
      // Plain ASCII is passed over here and copied as one run; quotes, backslashes, control
      // characters and multi-byte sequences leave the loop for separate handling.
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return error(kEofString);
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        const std::size_t at = out.size();
        if (!parse_escape(out)) return false;
        // Only a one-byte result can be a quote, a backslash or a control character, so longer
        // ones stay as they are. The address test leaves out keys, which are decoded into their
        // own string even in text mode and escaped later by write_object.
        if (&out == text_ && out.size() == at + 1) escape_again(out);
      } else if (c < 0x20) {
        ++i_;
        return error(kControlChar);
      } else {
        const std::size_t n = utf8_sequence_length(s_, i_);
        if (n == 0) return peek_error(kInvalidCodePoint);
        out.append(s_.data() + i_, n);
        i_ += n;
      }
    }
  }

  // The last byte of `out` as append_string writes it.
  static void escape_again(std::string& out) {
    // Copied first, since the byte is removed from `out` before it is written again.
    const char c = out.back();
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') return;
    out.pop_back();
    std::string quoted;
    append_string(quoted, std::string_view(&c, 1));
    // append_string adds quotes around the byte; the offset and length strip them.
    out.append(quoted, 1, quoted.size() - 2);
  }

  bool parse_escape(std::string& out) {
    if (i_ >= s_.size()) return error(kEofString);
    const char c = s_[i_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return error(kInvalidEscape);
    }
    std::uint32_t n = 0;
    if (!hex_escape(n)) return false;
    // A low surrogate may appear only as the second half of a pair, which is read further down.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(n, out);
      return true;
    }
    if (i_ >= s_.size()) return error(kEofString);
    if (s_[i_++] != '\\') return error(kUnexpectedEndOfHexEscape);
    if (i_ >= s_.size()) return error(kEofString);
    if (s_[i_++] != 'u') return error(kUnexpectedEndOfHexEscape);
    std::uint32_t n2 = 0;
    if (!hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
    // Each half gives ten bits: D83D and DE00 leave 0x3D and 0x200, which join to 0xF600, and
    // adding 0x10000 gives 0x1F600.
    push_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
    return true;
  }

  bool hex_escape(std::uint32_t& n) {
    if (s_.size() - i_ < 4) {
      // Moves to the end of the text, so that the fault is placed there and not inside the cut-off
      // escape.
      i_ = s_.size();
      return error(kEofString);
    }
    n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(static_cast<unsigned char>(s_[i_ + k]));
      // A bad digit does not stop the loop: all four are consumed first, so the fault stands after
      // the fourth.
      if (h < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    return ok ? true : error(kInvalidEscape);
  }

  // `fault` means that error_ is already filled and the caller just has to return false.
  enum class Next : std::uint8_t { item, end, fault };

  // Before each element of a list or member of an object (its opening bracket consumed): the
  // separator and the start of the next item, the closing bracket (consumed), or a fault.
  Next next_item(bool& first, char close, const char* expected_comma_or_close, const char* eof) {
    int c = parse_whitespace();
    if (c == close) {
      ++i_;
      return Next::end;
    }
    if (c == ',' && !first) {
      ++i_;
      c = parse_whitespace();
    } else if (c >= 0) {
      // For a comma before the first item, as in [,1], no fault is raised here: Next::item is
      // returned and the reader of the value or key refuses the comma.
      if (!first) return fault(expected_comma_or_close);
      first = false;
    } else {
      return fault(eof);
    }
    // Reached only after a comma, because a bracket that closes directly has returned above. [1,]
    // ends here.
    if (c == close) return fault(kTrailingComma);
    if (c < 0) return fault(kEofValue);
    return Next::item;
  }
  Next fault(const char* message) {
    peek_error(message);
    return Next::fault;
  }

  // A member's key and the colon after it; `key_end` is one past the key's closing quote.
  bool parse_key(std::string& key, std::size_t& key_end) {
    if (peek() != '"') return peek_error(kKeyMustBeString);
    ++i_;
    if (!parse_string(key)) return false;
    key_end = i_;
    const int c = parse_whitespace();
    if (c == ':') {
      ++i_;
      return true;
    }
    return c >= 0 ? peek_error(kExpectedColon) : peek_error(kEofObject);
  }

  // The opening bracket is consumed.
  bool parse_array(Value& out) {
    Array elements;
    bool first = true;
    for (Next next; (next = next_item(first, ']', kExpectedListCommaOrEnd, kEofList)) != Next::end;) {
      if (next == Next::fault) return false;
      // The element is created in the list first and then filled in place, which spares a move.
      // Nested lists have their own vector, so the reference stays good during the recursion.
      elements.emplace_back();
      if (!parse_value(elements.back())) return false;
    }
    out = Value(std::move(elements));
    return true;
  }

  // The opening brace is consumed.
  bool parse_object(Value& out) {
    Object members;
    bool first = true;
    for (Next next; (next = next_item(first, '}', kExpectedObjectCommaOrEnd, kEofObject)) != Next::end;) {
      if (next == Next::fault) return false;
      Member& m = members.emplace_back();
      std::size_t key_end = 0;
      if (!parse_key(m.key, key_end)) return false;
      m.key_end = static_cast<std::uint32_t>(key_end);
      if (!parse_value(m.value)) return false;
    }
    out = Value(std::move(members));
    return true;
  }

  // Skipping: a list or an object read and dropped (its opening bracket consumed). Of the
  // top-level object, the members that the selection names are kept.
  bool skip_items(bool object) {
    // At the opening brace of the top-level object the counter has gone down once, from kMaxDepth
    // + 1 to kMaxDepth. Deeper objects see a smaller number, so a nested member with a selected
    // name is not picked up.
    const bool selecting = object && select_ != nullptr && remaining_depth_ == kMaxDepth;
    const char close = object ? '}' : ']';
    const char* expected = object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd;
    const char* eof = object ? kEofObject : kEofList;
    std::string key;
    std::size_t key_end = 0;
    Value dropped;
    bool first = true;
    for (Next next; (next = next_item(first, close, expected, eof)) != Next::end;) {
      if (next == Next::fault) return false;
      key.clear();
      if (object && !parse_key(key, key_end)) return false;
      // The decoded key is compared, so a name written with escapes matches too. Values that are
      // not wanted still pass through parse_value and are checked like the rest.
      if (!(selecting && std::ranges::find(select_->keys, key) != select_->keys.end() ? keep_member(key)
                                                                                      : parse_value(dropped))) {
        return false;
      }
    }
    return true;
  }

  // A named member of the top-level object (its colon consumed): it replaces an earlier member of
  // its key, and its value is kept when the selection takes it, else read and dropped.
  bool keep_member(const std::string& key) {
    // The earlier member goes even if the new value is not kept: with Keep::strings,
    // {"a":"x","a":1} leaves no member a.
    std::erase_if(select_->kept.as_object(), [&key](const Member& m) { return m.key == key; });
    Value value;
    // skipping_ is still set at this point, so a list or object refused by the selection is read
    // without being built.
    if (select_->keep == Keep::strings && parse_whitespace() != '"') return parse_value(value);
    // Building is switched on for this one value, nested lists and objects included, and off again
    // before the next member.
    skipping_ = false;
    const bool read = parse_value(value);
    skipping_ = true;
    if (!read) return false;
    to_map_form(value);
    put(select_->kept, key, std::move(value));
    return true;
  }

  // Text mode: the list written compactly (its opening bracket consumed).
  bool write_array() {
    text_->push_back('[');
    const std::size_t open = text_->size();
    Value scalar;
    bool first = true;
    for (Next next; (next = next_item(first, ']', kExpectedListCommaOrEnd, kEofList)) != Next::end;) {
      if (next == Next::fault) return false;
      // Anything written since the opening bracket means that an element stands before this one,
      // so the comma is needed.
      if (text_->size() != open) text_->push_back(',');
      if (!parse_value(scalar)) return false;
    }
    text_->push_back(']');
    return true;
  }

  // Text mode: the object written compactly in map form (its opening brace consumed). The members
  // are written in document order; when their keys do not ascend, they are put in order
  // afterwards, keeping the last of a repeated key.
  bool write_object() {
    std::string& out = *text_;
    out.push_back('{');
    // written_ is one stack shared by all open objects. This object's entries begin here; a nested
    // object adds its own above them and cuts them off before it returns.
    const std::size_t first_member = written_.size();
    bool ordered = true;
    std::string key;
    std::string previous;
    Value scalar;
    bool first = true;
    for (Next next; (next = next_item(first, '}', kExpectedObjectCommaOrEnd, kEofObject)) != Next::end;) {
      if (next == Next::fault) return false;
      key.clear();
      std::size_t key_end = 0;
      if (!parse_key(key, key_end)) return false;
      if (written_.size() > first_member) {
        out.push_back(',');
        // Equal keys count as unordered too, so that repeats reach order_written to be merged.
        if (!(previous < key)) ordered = false;
      }
      // Offsets are stored and not views, because the output may move in memory as it grows.
      WrittenMember member{.begin = out.size()};
      append_string(out, key);
      member.key_end = out.size();
      out.push_back(':');
      if (!parse_value(scalar)) return false;
      member.end = out.size();
      written_.push_back(member);
      // The swap hands the key on for the next comparison and reuses both buffers.
      std::swap(previous, key);
    }
    if (!ordered) order_written(first_member);
    // Drops this object's entries, so that the enclosing object again finds its own on top of the
    // stack.
    written_.resize(first_member);
    out.push_back('}');
    return true;
  }

  // Rewrites the members of the open object from `first_member` on in byte order of their keys,
  // the last of a repeated key kept (written keys are equal exactly when the keys are).
  void order_written(std::size_t first_member) {
    std::string& out = *text_;
    const auto members = written_.begin() + static_cast<std::ptrdiff_t>(first_member);
    // An object gets here only with at least two members, so the first entry exists.
    const std::size_t from = members->begin;
    // The members are copied out because the output is cut back and refilled from this copy. The
    // entries keep their old output offsets, hence the subtraction of `from` wherever they are
    // used.
    const std::string written = out.substr(from);
    const auto key_of = [&](const WrittenMember& m) {
      return std::string_view(written).substr(m.begin - from, m.key_end - m.begin);
    };
    // The stable sort keeps repeats in document order, which makes the last of a run the latest
    // value. {"b":1,"a":2,"b":3} is sorted to a:2, b:1, b:3 and written as {"a":2,"b":3}.
    std::stable_sort(members, written_.end(), [&](const WrittenMember& a, const WrittenMember& b) {
      return written_key_less(key_of(a), key_of(b));
    });
    out.resize(from);
    for (auto m = members; m != written_.end(); ++m) {
      if (m + 1 != written_.end() && key_of(m[1]) == key_of(*m)) continue;  // a later value follows
      if (out.size() != from) out.push_back(',');
      out.append(written, m->begin - from, m->end - m->begin);
    }
  }

  // Text mode: where the text of each member of the open objects ("key":value) stands in the output.
  struct WrittenMember {
    // The span from begin to key_end includes both quotes of the key; end is one past the value.
    std::size_t begin = 0;
    std::size_t key_end = 0;
    std::size_t end = 0;
  };

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  ParseError error_;
  std::string* text_ = nullptr;  // text mode: the output
  bool skipping_ = false;        // lists and objects are read without being kept

  // What parse_members keeps of the top-level object.
  struct Selection {
    Value kept;
    std::span<const std::string_view> keys;
    Keep keep;
  };
  // Set only by run_members; null in the other two modes.
  Selection* select_ = nullptr;
  std::vector<WrittenMember> written_;
};

}  // namespace

// An offset past the end is taken as the end. The column counts bytes, not characters, since the
// last newline before the offset: for a brace, a newline, a space and an x, offset 4 gives column
// 2 on the line after the first.
Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position p;
  const char* data = text.data();
  const char* end = data + offset;
  const char* line_start = data;
  for (const char* q = data; q < end;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(end - q));
    if (!nl) break;
    ++p.line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  p.column = static_cast<std::uint64_t>(end - line_start);
  return p;
}

std::string ParseError::text() const {
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::expected<Value, ParseError> parse(std::string_view text) { return Parser(text).run(); }

std::expected<std::string, ParseError> compact_map_form(std::string_view text) {
  return Parser(text).run_map_form_text();
}

std::expected<Value, ParseError> parse_members(std::string_view text, std::span<const std::string_view> keys,
                                               Keep keep) {
  return Parser(text).run_members(keys, keep);
}

Value members_of(const Value& value, std::initializer_list<std::string_view> keys, Keep keep) {
  const std::span<const std::string_view> named(keys.begin(), keys.size());
  // A prewritten value holds JSON text and no members, so the text is parsed with the same
  // selection.
  if (value.kind() == Kind::prewritten) {
    auto kept = parse_members(value.as_prewritten(), named, keep);
    // Text that does not parse gives an empty object; the fault is not passed on.
    return kept ? std::move(*kept) : Value::object();
  }
  Value kept = Value::object();
  if (!value.is_object()) return kept;
  for (const Member& m : value.as_object()) {
    if (std::ranges::find(named, m.key) == named.end()) continue;
    if (keep == Keep::strings && !m.value.is_string()) {
      // Follows the rule of keep_member: a later value that is not a string removes an earlier
      // string of the same key.
      std::erase_if(kept.as_object(), [&m](const Member& k) { return k.key == m.key; });
    } else {
      // Members are visited in order, so a repeated key ends with its last value. The source is
      // left unchanged, as put receives a copy.
      put(kept, m.key, m.value);
    }
  }
  return kept;
}

// Applies the same sequence rules as the string parser, so overlong forms and encoded surrogates
// are refused here too; empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace veltrom::json
