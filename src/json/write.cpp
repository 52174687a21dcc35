/*
 * Turns a value tree into text by appending to one string that is passed down the recursion, so
 * nested values need no buffers of their own. Scalars go through the append functions, and the
 * pretty form falls back on the compact one for whatever has no children to indent. Doubles are
 * first split into digits and an exponent, then laid out from these, which keeps the layout
 * independent of the form to_chars would pick.
 */
#include "json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace veltrom::json {

void append_u64(std::string& out, std::uint64_t v) {
  // The longest value has 20 digits, so to_chars cannot run out of room and its error code is not
  // looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

// The digits without their point: 12.5 is d = "125", n = 3, exp = 1. d has no terminating zero, so
// it is read only together with n.
struct Digits {
  char d[32];
  std::size_t n = 0;
  int exp = 0;
  bool negative = false;
};

// Shortest round-trip decimal digits of a finite d and the exponent of the first one.
Digits shortest_digits(double d) {
  Digits g;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    g.negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  for (std::size_t k = 0; k < e; ++k) {
    if (sci[k] != '.') g.d[g.n++] = sci[k];
  }
  std::string_view es = sci.substr(e + 1);
  const bool neg = es.front() == '-';
  // The exponent's sign is dropped by hand because from_chars does not accept a leading '+'.
  es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), g.exp);
  if (neg) g.exp = -g.exp;
  return g;
}

void append_positional(std::string& out, const Digits& g) {
  // Three cases by where the point falls: 100 ("1", kk = 3) is padded to "100" and gets ".0"; 12.5
  // ("125", kk = 2) is split into "12" and "5"; 0.00125 ("125", kk = -2) gets two zeros after
  // "0.".
  const int kk = g.exp + 1;  // digits before the point
  const auto n = static_cast<int>(g.n);
  if (kk >= n) {
    out.append(g.d, g.n);
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0) {
    out.append(g.d, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(g.d + kk, static_cast<std::size_t>(n - kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(g.d, g.n);
  }
}

}  // namespace

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const Digits g = shortest_digits(d);
  // The sign comes from the text, not from d < 0, so negative zero comes out as "-0.0".
  if (g.negative) out.push_back('-');
  if (g.exp >= -5 && g.exp < 16) {
    append_positional(out, g);
    return;
  }
  // A single digit gets no point, and the exponent is written again without the padding of
  // to_chars: "1.5e-07" becomes "1.5e-7".
  out.push_back(g.d[0]);
  if (g.n > 1) {
    out.push_back('.');
    out.append(g.d + 1, g.n - 1);
  }
  out.push_back('e');
  out.push_back(g.exp < 0 ? '-' : '+');
  append_u64(out, static_cast<std::uint64_t>(g.exp < 0 ? -g.exp : g.exp));
}

void append_f64_positional(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // These names are not JSON, so the result must not go into a JSON document as a bare value.
    out += std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
    return;
  }
  const Digits g = shortest_digits(d);
  if (g.negative) out.push_back('-');
  append_positional(out, g);
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied. Plain bytes are only passed over and are appended in one
  // piece at the next escape or at the end.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character without this cast.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_compact(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      break;
    case Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Kind::unsigned_int:
      append_u64(out, v.as_u64());
      break;
    case Kind::negative_int:
      append_i64(out, v.as_negative());
      break;
    case Kind::floating:
      append_f64(out, v.as_f64());
      break;
    case Kind::big_integer:
      out += v.as_big_integer();
      break;
    case Kind::prewritten:
      out += v.as_prewritten();
      break;
    case Kind::string:
      append_string(out, v.as_string());
      break;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(e, out);
      }
      out.push_back(']');
      break;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, m.key);
        out.push_back(':');
        write_compact(m.value, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

namespace {

// `indent` is the column of the closing bracket. The caller has already placed the cursor, so the
// opening bracket is written without spaces. Empty containers stay "[]" and "{}", and prewritten
// text keeps its single line.
void write_pretty(const Value& v, std::string& out, std::size_t indent) {
  if (v.is_array() && !v.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const Value& e : v.as_array()) {
      if (!first) out += ",\n";
      first = false;
      out.append(indent + 2, ' ');
      write_pretty(e, out, indent + 2);
    }
    out.push_back('\n');
    out.append(indent, ' ');
    out.push_back(']');
  } else if (v.is_object() && !v.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const Member& m : v.as_object()) {
      if (!first) out += ",\n";
      first = false;
      out.append(indent + 2, ' ');
      append_string(out, m.key);
      out += ": ";
      write_pretty(m.value, out, indent + 2);
    }
    out.push_back('\n');
    out.append(indent, ' ');
    out.push_back('}');
  } else {
    write_compact(v, out);
  }
}

}  // namespace

std::string to_pretty(const Value& v) {
  std::string out;
  write_pretty(v, out, 0);
  return out;
}

void sort_keys(Value& v) {
  if (v.is_array()) {
    for (Value& e : v.as_array()) sort_keys(e);
  } else if (v.is_object()) {
    Object& o = v.as_object();
    // Sorting moves the members within the vector, so a pointer got from `find` before may show
    // another member's value afterwards. Among repeated keys `find` still meets the same one
    // first.
    std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    for (Member& m : o) sort_keys(m.value);
  }
}

}  // namespace veltrom::json
