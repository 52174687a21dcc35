#include "okey/errors.hpp"

#include <array>
#include <cstdio>

namespace veltrom::okey {

namespace {

void append_hex_escape(std::string& out, std::uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
}

template <class E>
std::string_view name_at(const auto& names, E k) {
    return names[static_cast<std::size_t>(k)];
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_hex_escape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters U+0080..U+009F (two bytes in UTF-8).
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string_view kind_name(MeldError::Kind k) {
    static constexpr std::array<std::string_view, 5> names{"Size", "Duplicate", "NotPair", "NotRun",
                                                           "NotGroup"};
    return name_at(names, k);
}

std::string_view kind_name(RuleError::Kind k) {
    static constexpr std::array<std::string_view, 19> names{
        "RoundFinished",  "NotYourTurn",     "WrongPhase",   "TileNotInHand",     "DiscardPileEmpty",
        "NotFinishable",  "WildFinishDisabled", "BadSeat",   "SideTileMustBeUsed", "MustDrawStock",
        "AlreadyOpened",  "NotOpened",       "NotExtendable", "TableIndex",       "DuplicateTile",
        "InvalidLay",     "NoTimeLimit",     "TimerNotExpired", "InvariantBroken"};
    return name_at(names, k);
}

std::string_view kind_name(SettingsError::Kind k) {
    static constexpr std::array<std::string_view, 8> names{
        "Locked",           "InvalidHands",        "InvalidTimeout",      "InvalidMultiplier",
        "InvalidCascade",   "InvalidOpeningScore", "InvalidOpeningPairs", "InvalidWrongOpeningPenalty"};
    return name_at(names, k);
}

std::string_view kind_name(HostControlError::Kind k) {
    static constexpr std::array<std::string_view, 4> names{"Settings", "AlreadyStarted", "NotStarted",
                                                           "Finished"};
    return name_at(names, k);
}

std::string_view kind_name(NextHandError::Kind k) {
    static constexpr std::array<std::string_view, 4> names{"HandNotFinished", "MatchFinished", "NotHost",
                                                           "Internal"};
    return name_at(names, k);
}

std::string MeldError::text() const {
    std::string out(kind_name(kind));
    if (kind == Kind::Size) out += "(" + std::to_string(count) + ")";
    return out;
}

std::string RuleError::text() const {
    std::string out(kind_name(kind));
    if (kind == Kind::InvalidLay || kind == Kind::InvariantBroken) {
        out += '(';
        append_quoted(out, detail);
        out += ')';
    }
    return out;
}

std::string SettingsError::text() const {
    std::string out(kind_name(kind));
    if (kind != Kind::Locked) out += "(" + std::to_string(value) + ")";
    return out;
}

std::string HostControlError::text() const {
    std::string out(kind_name(kind));
    if (kind == Kind::Settings) out += "(" + settings.text() + ")";
    return out;
}

std::string NextHandError::text() const {
    std::string out(kind_name(kind));
    if (kind == Kind::Internal) {
        out += '(';
        append_quoted(out, detail);
        out += ')';
    }
    return out;
}

}  // namespace veltrom::okey
