#pragma once
// One move that a seat asks to make in a hand.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/tagged.hpp"
#include "okey/tiles.hpp"

namespace veltrom::json {
class Value;
struct Error;
}  // namespace veltrom::json

namespace veltrom::okey {

enum class DrawSource : std::uint8_t { stock, discard };

std::string_view name_of(DrawSource s);

struct Action : core::Tagged<Action> {
  struct Draw {
    DrawSource source = DrawSource::stock;
    bool operator==(const Draw&) const = default;
  };
  struct Discard {
    TileId tile = 0;
    bool operator==(const Discard&) const = default;
  };
  struct GoOut {
    TileId tile = 0;
    bool operator==(const GoOut&) const = default;
  };
  struct Open {
    std::vector<std::vector<TileId>> melds;
    bool operator==(const Open&) const = default;
  };
  struct Lay {
    std::uint8_t table_index = 0;
    std::vector<TileId> tiles;
    bool operator==(const Lay&) const = default;
  };
  struct UndoOpen {
    bool operator==(const UndoOpen&) const = default;
  };
  struct ReturnSide {
    bool operator==(const ReturnSide&) const = default;
  };
  struct SwapJoker {
    std::uint8_t table_index = 0;
    TileId tile = 0;
    bool operator==(const SwapJoker&) const = default;
  };
  struct Timeout {
    std::uint32_t elapsed_ms = 0;
    bool operator==(const Timeout&) const = default;
  };

  // Variant order is part of the format: the reader accepts the index in place of the name.
  using Variant = std::variant<Draw, Discard, GoOut, Open, Lay, UndoOpen, ReturnSide, SwapJoker, Timeout>;
  Variant value;

  Action() = default;
  // Every alternative converts; the constraint keeps the copy and move constructors in charge.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Action> && std::is_constructible_v<Variant, T&&>) Action(T&& v)
      : value(std::forward<T>(v)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)

  // The `type` value of the variant ("draw", "go_out", ...).
  std::string_view type_name() const;
  // Appends the canonical compact JSON text.
  void serialize(std::string& out) const;
  std::string to_json() const {
    std::string s;
    serialize(s);
    return s;
  }
  // Reads an Action; the tag is the `type` name or the variant's index.
  static std::expected<Action, json::Error> deserialize(const json::Value& v);
  // The same with the tag as a name only (the form of the command argument).
  static std::expected<Action, json::Error> deserialize_named(const json::Value& v);
  Action clone() const { return *this; }
  bool eq(const Action& o) const { return value == o.value; }
  bool operator==(const Action& o) const { return value == o.value; }
};

// The `type` values in variant order.
inline constexpr std::string_view kActionTypeNames[] = {"draw",      "discard",     "go_out",     "open",   "lay",
                                                        "undo_open", "return_side", "swap_joker", "timeout"};

}  // namespace veltrom::okey
