#pragma once

// JSON texts for tests that compare two readers on every text: texts nested to a depth, and texts
// put together at random from pieces the reader treats differently (the keys and scalars given,
// white space, nesting), whole, cut short or with a byte changed.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace veltrom::json {

// `inner` inside `depth` lists and objects, by turns: [{"k":[{"k":inner}]}] for depth 4.
inline std::string nested(int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 == 0 ? "[" : "{\"k\":";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 == 0 ? "]" : "}";
  return s;
}

class RandomTexts {
 public:
  RandomTexts(std::vector<std::string> keys, std::vector<std::string> scalars, std::uint32_t seed, int max_depth,
              std::size_t max_items)
      : keys_(std::move(keys)),
        scalars_(std::move(scalars)),
        rng_(seed),
        max_depth_(max_depth),
        max_items_(max_items) {}

  // A value: a scalar, a list or an object (an object when `object` is set), nested up to the depth.
  std::string value(bool object = false, int depth = 0) {
    const std::size_t what = object ? 3 : depth > max_depth_ ? 0 : pick(4);
    if (what <= 1) return ws() + scalars_[pick(scalars_.size())] + ws();
    const std::size_t n = pick(max_items_);
    std::string s = what == 2 ? "[" : "{";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) s += ",";
      if (what == 3) s += ws() + "\"" + keys_[pick(keys_.size())] + "\"" + ws() + ":";
      s += value(false, depth + 1);
    }
    return s + ws() + (what == 2 ? "]" : "}");
  }

  // The text cut short at a place taken at random.
  std::string cut(const std::string& text) { return text.substr(0, pick(text.size() + 1)); }

  // The text with one byte changed at random.
  std::string changed(std::string text) {
    static const std::string kBytes = "{}[],:\"\\0-e.x \x80";
    text[pick(text.size())] = kBytes[pick(kBytes.size())];
    return text;
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::string ws() { return pick(4) == 0 ? std::string(" \n\t\r").substr(pick(4), 1) : std::string(); }

  std::vector<std::string> keys_;
  std::vector<std::string> scalars_;
  std::mt19937 rng_;
  int max_depth_;
  std::size_t max_items_;
};

}  // namespace veltrom::json
