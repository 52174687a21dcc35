#pragma once
// Small compact-JSON appenders shared by the engine's record writers. Everything written here is
// canonical: no white space, integers in plain decimal, keys in the order the caller gives them.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrom::okey::jw {

inline void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

inline void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A fixed ASCII name (enumeration value, tag) as a JSON string; the names need no escaping.
inline void append_name(std::string& out, std::string_view name) {
    out += '"';
    out += name;
    out += '"';
}

template <class T>
void append_opt_uint(std::string& out, const std::optional<T>& v) {
    if (v)
        append_uint(out, *v);
    else
        out += "null";
}

template <class T>
void append_uint4(std::string& out, const std::array<T, 4>& v) {
    out += '[';
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) out += ',';
        append_uint(out, v[i]);
    }
    out += ']';
}

// Writes the entries of an object whose opening brace the caller has written: a comma before every
// entry but the first, then the key and a colon.
class FieldWriter {
public:
    explicit FieldWriter(std::string& out, bool first = true) : out_(out), first_(first) {}
    std::string& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += k;
        out_ += "\":";
        return out_;
    }
    std::string& out() { return out_; }

private:
    std::string& out_;
    bool first_;
};

}  // namespace veltrom::okey::jw
