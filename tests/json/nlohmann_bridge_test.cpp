#include <gtest/gtest.h>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace veltrom::json {
namespace {

TEST(NlohmannBridge, KeepsNumberKindsAndSortsMapKeys) {
  const Value v = *parse(R"({"b": [1, -2, 3.0, "s", null, true], "a": {"y": 1, "X": 2}})");
  const nlohmann::json j = to_nlohmann(v);
  EXPECT_EQ(j.dump(), R"({"a":{"X":2,"y":1},"b":[1,-2,3.0,"s",null,true]})");
  const Value back = from_nlohmann(j);
  EXPECT_EQ(to_compact(back), R"({"a":{"X":2,"y":1},"b":[1,-2,3.0,"s",null,true]})");
  EXPECT_EQ(back.as_object()[1].value.as_array()[2].kind(), Kind::floating);
}

}  // namespace
}  // namespace veltrom::json
