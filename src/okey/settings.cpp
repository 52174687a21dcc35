#include "okey/settings.hpp"

#include <algorithm>
#include <initializer_list>

namespace veltrom::okey {

std::string_view name_of(GameMode m) { return m == GameMode::pair ? "pair" : "single"; }

std::optional<GameMode> game_mode_from_name(std::string_view name) {
    if (name == "single") return GameMode::single;
    if (name == "pair") return GameMode::pair;
    return std::nullopt;
}

namespace {

void put_key(std::string& out, std::string_view key) {
    out += ",\"";
    out += key;
    out += "\":";
}
void put_u(std::string& out, std::string_view key, std::uint32_t v) {
    put_key(out, key);
    out += std::to_string(v);
}
void put_b(std::string& out, std::string_view key, bool v) {
    put_key(out, key);
    out += v ? "true" : "false";
}

bool one_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

void GameSettings::serialize(std::string& out) const {
    out += "{\"mode\":\"";
    out += name_of(mode);
    out += '"';
    put_u(out, "openingScore", openingScore);
    put_u(out, "openingPairs", openingPairs);
    put_b(out, "pairOpening", pairOpening);
    put_b(out, "doubling", doubling);
    put_b(out, "cascadeDoubling", cascadeDoubling);
    put_u(out, "cascadeAmount", cascadeAmount);
    put_u(out, "pairDoublingAmount", pairDoublingAmount);
    put_b(out, "partnerDoubling", partnerDoubling);
    put_key(out, "turnTimeoutSecs");
    out += turnTimeoutSecs ? std::to_string(*turnTimeoutSecs) : "null";
    put_u(out, "hands", hands);
    put_b(out, "finishWithOkey", finishWithOkey);
    put_b(out, "showIndicator", showIndicator);
    put_b(out, "autoSort", autoSort);
    put_b(out, "showHandCounter", showHandCounter);
    put_b(out, "seriesOpenerExtendsPairs", seriesOpenerExtendsPairs);
    put_b(out, "pairOpenerExtendsSeries", pairOpenerExtendsSeries);
    put_b(out, "openBoth", openBoth);
    put_u(out, "wrongOpeningPenalty", wrongOpeningPenalty);
    put_u(out, "wrongOpeningMultiplier", wrongOpeningMultiplier);
    out += '}';
}

void GameSettings::serialize_field(std::string& out, bool first) const {
    if (!first) out += ',';
    out += "\"settings\":";
    serialize(out);
}

std::optional<SettingsError> validate_settings(const GameSettings& s) {
    using K = SettingsError::Kind;
    if (!one_of(s.hands, {1, 3, 6, 9, 11})) return SettingsError{K::InvalidHands, s.hands};
    if (s.turnTimeoutSecs && !one_of(*s.turnTimeoutSecs, {30, 45, 60}))
        return SettingsError{K::InvalidTimeout, *s.turnTimeoutSecs};
    if (!one_of(s.wrongOpeningMultiplier, {2, 5, 10, 20}))
        return SettingsError{K::InvalidMultiplier, s.wrongOpeningMultiplier};
    if (!one_of(s.cascadeAmount, {1, 5, 10})) return SettingsError{K::InvalidCascade, s.cascadeAmount};
    if (!one_of(s.pairDoublingAmount, {1, 5, 10})) return SettingsError{K::InvalidCascade, s.pairDoublingAmount};
    if (s.openingScore != 101) return SettingsError{K::InvalidOpeningScore, s.openingScore};
    if (s.openingPairs != 5) return SettingsError{K::InvalidOpeningPairs, s.openingPairs};
    if (s.wrongOpeningPenalty != 101) return SettingsError{K::InvalidWrongOpeningPenalty, s.wrongOpeningPenalty};
    return std::nullopt;
}

}  // namespace veltrom::okey
