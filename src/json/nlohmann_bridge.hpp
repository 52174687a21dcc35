#pragma once

// Conversion between our tree and nlohmann::json, for code that builds answers as maps
// (nlohmann::json objects keep their keys in byte order). Include only where needed: this header
// pulls in nlohmann/json.hpp.

#include <nlohmann/json.hpp>

#include "json/value.hpp"

namespace veltrom::json {

// Objects become maps: with repeated keys the last member wins.
nlohmann::json to_nlohmann(const Value& v);
// Numbers keep their kind (unsigned, negative, float); object members come in key order.
Value from_nlohmann(const nlohmann::json& j);

}  // namespace veltrom::json
