#pragma once
// The complete state of one hand, and the records inside it.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/tagged.hpp"
#include "okey/meld.hpp"
#include "okey/tiles.hpp"

namespace veltrom::okey {

enum class TurnPhase : std::uint8_t { draw, discard, finished };

std::string_view name_of(TurnPhase p);

// What the last accepted action reported (tag key "kind").
struct Note : core::Tagged<Note> {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct WrongOpening {
    Seat seat = 0;
    std::uint32_t penalty = 0;
    std::optional<Seat> discarder;
    std::uint32_t discarder_penalty = 0;
    bool operator==(const WrongOpening&) const = default;
  };
  struct Timeout {
    Seat seat = 0;
    bool operator==(const Timeout&) const = default;
  };
  using Variant = std::variant<None, WrongOpening, Timeout>;
  Variant value;

  Note() = default;
  // Every alternative converts; the constraint keeps the copy and move constructors in charge.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Note> && std::is_constructible_v<Variant, T&&>) Note(T&& v)
      : value(std::forward<T>(v)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)

  std::string_view kind_name() const;
  void serialize(std::string& out) const;
  // The tree form: keys in byte order (discarder, discarder_penalty, kind, penalty, seat).
  json::Value to_value() const;
  static std::expected<Note, json::Error> deserialize(const json::Value& v);
  bool operator==(const Note&) const = default;
};

inline constexpr std::string_view kNoteKindNames[] = {"none", "wrong_opening", "timeout"};

// What the seat to move had before its first table action of this turn.
struct TurnSnapshot {
  std::vector<TableMeld> table;
  std::optional<OpenedKind> opened;
  std::uint32_t opened_value = 0;
  bool side_used = false;

  void serialize(std::string& out) const;
  bool operator==(const TurnSnapshot&) const = default;
};

inline constexpr std::uint8_t kNoOwner = 255;

// Field order is the order of the JSON keys.
struct RoundState {
  std::uint64_t version = 0;
  Okey okey;
  TileId indicator = 0;
  std::array<std::vector<TileId>, 4> hands;
  std::vector<TileId> stock;                 // the last element is drawn next
  std::vector<TileId> discards;              // oldest first; the last element is the top
  std::vector<std::uint8_t> discard_owners;  // 255: no recorded owner
  std::vector<TableMeld> table;
  std::array<std::optional<OpenedKind>, 4> opened;
  std::array<std::uint32_t, 4> opened_value{};
  Seat turn = 0;
  TurnPhase phase = TurnPhase::discard;
  std::optional<TileId> side;
  bool side_used = false;
  bool must_draw_stock = false;
  std::optional<Seat> last_discarder;
  std::optional<Seat> winner;
  std::array<std::uint32_t, 4> penalties{};
  std::array<std::uint32_t, 4> faults{};
  std::uint32_t finish_bonus = 0;
  bool hand_finish = false;
  Note last_note;
  std::optional<TurnSnapshot> turn_hidden;

  RoundState clone() const { return *this; }
  // Appends the compact JSON object with all 23 keys in declared order.
  void serialize(std::string& out) const;
  std::string to_json() const {
    std::string s;
    serialize(s);
    return s;
  }
  bool operator==(const RoundState&) const = default;
};

}  // namespace veltrom::okey
