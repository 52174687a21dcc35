/*
 * Keeps the members of an object sorted by key, each key once: order_members establishes that
 * state for map and to_map_form, and put relies on it for its binary search.
 */
#include "json/map.hpp"

#include <algorithm>
#include <string>

namespace veltrom::json {

namespace {

bool key_less(const Member& a, const Member& b) { return a.key < b.key; }

// Orders the members (stable) and keeps the last of each run of equal keys.
void order_members(Object& o) {
  // Strictly ascending keys are required, so two equal neighbours also count as unordered and
  // reach the merging below.
  const bool ordered = std::adjacent_find(o.begin(), o.end(),
                                          [](const Member& a, const Member& b) { return !(a.key < b.key); }) == o.end();
  if (ordered) return;
  std::stable_sort(o.begin(), o.end(), key_less);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (i + 1 < o.size() && o[i + 1].key == o[i].key) continue;  // a later value of the key follows
    if (kept != i) o[kept] = std::move(o[i]);
    ++kept;
  }
  o.resize(kept);
}

}  // namespace

Value map(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Object o;
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.push_back(Member{std::string(k), v});
  order_members(o);
  return Value(std::move(o));
}

Value& put(Value& object, std::string_view key, Value value) {
  Object& o = object.as_object();
  // The binary search finds the right place only if the members already ascend by key.
  auto at = std::lower_bound(o.begin(), o.end(), key, [](const Member& m, std::string_view k) { return m.key < k; });
  if (at != o.end() && at->key == key) {
    at->value = std::move(value);
    return at->value;
  }
  return o.insert(at, Member{std::string(key), std::move(value)})->value;
}

void to_map_form(Value& v) {
  if (v.is_array()) {
    for (Value& e : v.as_array()) to_map_form(e);
  } else if (v.is_object()) {
    Object& o = v.as_object();
    // Ordering comes first, so values dropped as repeats are not walked.
    order_members(o);
    for (Member& m : o) to_map_form(m.value);
  }
}

}  // namespace veltrom::json
