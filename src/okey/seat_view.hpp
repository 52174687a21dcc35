#pragma once

// What one seat may see of the hand in play: the public state, its own tiles, and of every other
// hand only the number of tiles.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/value.hpp"
#include "okey/state.hpp"

namespace veltrom::okey {

using HandCounts = std::array<std::uint64_t, 4>;
using OpenedKinds = std::array<std::optional<OpenedKind>, 4>;

// What the other seats see of the table while the seat to move has acted on it this turn.
struct PublicOverlay {
  std::vector<TableMeld> table;
  OpenedKinds opened;
  HandCounts handCounts{};

  void serialize(std::string& out) const;
  static std::expected<PublicOverlay, json::Error> deserialize(const json::Value& v);
  // Adds the entry "public" to a tree object: the overlay, or null when there is none.
  static void to_value(json::Value& object, const std::optional<PublicOverlay>& overlay);
  bool operator==(const PublicOverlay&) const = default;
};

// 27 fields; their order is the JSON key order and the order of the array form.
struct SeatView {
  Seat viewer = 0;
  std::uint64_t version = 0;
  Okey okey;
  TileId indicator = 0;
  std::vector<TileId> ownHand;
  HandCounts handCounts{};
  std::uint64_t stockCount = 0;
  std::vector<TileId> discards;
  std::vector<std::optional<Seat>> discardOwners;
  std::vector<TableMeld> table;
  OpenedKinds opened;
  std::array<std::uint32_t, 4> openedValue{};
  Seat turn = 0;
  TurnPhase phase = TurnPhase::draw;
  std::optional<TileId> sideTile;
  bool sideUsed = false;
  bool mustDrawStock = false;
  std::optional<Seat> lastDiscarder;
  std::optional<Seat> winner;
  std::array<std::uint32_t, 4> penalties{};
  std::array<std::uint32_t, 4> faults{};
  std::uint32_t finishBonus = 0;
  bool handFinish = false;
  Note lastNote;
  std::uint32_t ownPenalty = 0;
  bool canUndoOpen = false;
  std::optional<PublicOverlay> public_;  // JSON key "public"

  // Appends the compact JSON object; `public` only when there is an overlay.
  void serialize(std::string& out) const;
  std::string to_json() const {
    std::string s;
    serialize(s);
    return s;
  }
  // Reads a view from a parsed tree (object or array form); one error text on failure.
  static std::expected<SeatView, json::Error> deserialize(const json::Value& v);
  // The tree form for the page: the same keys and values, every object's keys in byte order.
  json::Value to_value() const;
  SeatView clone() const { return *this; }

  bool operator==(const SeatView&) const = default;
};

// The view of `seat` of this round, or nothing for a seat above 3. The round is not changed.
std::optional<SeatView> seat_view(const RoundState& round, Seat seat);

// Tiles lying in the melds of a table.
std::uint64_t table_tile_count(const std::vector<TableMeld>& table);

}  // namespace veltrom::okey
