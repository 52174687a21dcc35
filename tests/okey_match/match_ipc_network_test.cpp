// A networked match between four veltrom-ipc processes over real WebRTC data channels on
// loopback: seat grants signed by a test key, signalling relayed by the test as the pages would.
// Seat 0 hosts; every process must keep showing the same game in its "okey-seat-view" events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/okey_ipc_seats.hpp"

namespace veltrom::test {
namespace {

using namespace std::chrono_literals;

const std::string kMatch = "4d61746368206f6e206c6f6f706261ab";

std::uint64_t u64(const json::Value* v) {
  return v != nullptr && v->kind() == json::Kind::unsigned_int ? v->as_u64() : ~0ull;
}

std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

class NetworkMatch : public ::testing::Test {
 protected:
  NetworkMatch() : seats_(4) {}

  IpcProcess& seat(int s) { return seats_.process(s); }

  // The answer line of a command: {"id":..,"ok":..} or {"id":..,"err":..}.
  json::Value call(int s, std::string_view cmd, const std::string& args) { return seat(s).call(++id_, cmd, args); }

  std::string match_args(const std::string& extra = "") {
    return "{\"matchId\":" + json_text(kMatch) + (extra.empty() ? "" : "," + extra) + "}";
  }

  static std::string ok_text(const json::Value& answer) {
    if (const json::Value* ok = answer.find("ok")) return json::to_compact(*ok);
    return "err: " + json::to_compact(*answer.find("err"));
  }

  // okey_game_view of a seat (null before its first view).
  json::Value view(int s) { return *call(s, "okey_game_view", match_args()).find("ok"); }

  // Waits until the seat's view has reached `version` and carries the match record.
  json::Value wait_view(int s, std::uint64_t version, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json::Value v;
    while (std::chrono::steady_clock::now() < deadline) {
      v = view(s);
      if (v.is_object() && u64(v.find("version")) >= version && !v.find("match")->is_null()) return v;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "seat " << s << " did not reach version " << version << ": " << json::to_compact(v);
    return v;
  }

  // Waits until the seat shows the host's seat controls as `bots`; its last view.
  json::Value wait_bots(int s, const json::Value& host_bots, json::Value v, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (json::to_compact(*v.find("bots")) != json::to_compact(host_bots)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "seat " << s << " kept bots " << json::to_compact(*v.find("bots")) << ", the host has "
                      << json::to_compact(host_bots);
        break;
      }
      std::this_thread::sleep_for(5ms);
      v = view(s);
    }
    return v;
  }

  // Every seat at `version`; their views agree on everything public. The host sends a seat's
  // control apart from the update of the same step (the update first), so a seat may show the new
  // version with the old controls for a moment: its `bots` are awaited until they are the host's.
  std::vector<json::Value> all_at(std::uint64_t version) {
    std::vector<json::Value> views;
    for (int s = 0; s < 4; ++s) views.push_back(wait_view(s, version));
    for (int s = 1; s < 4; ++s) {
      const json::Value later = wait_bots(s, *views[0].find("bots"), views[s]);
      *views[s].find("bots") = *later.find("bots");
    }
    for (int s = 0; s < 4; ++s) {
      SCOPED_TRACE("seat " + std::to_string(s));
      const json::Value& v = *views[s].find("view");
      const json::Value& host = *views[0].find("view");
      EXPECT_EQ(u64(views[s].find("version")), version);
      EXPECT_EQ(u64(v.find("viewer")), static_cast<std::uint64_t>(s));
      for (const char* key : {"handCounts", "stockCount", "discards", "discardOwners", "turn", "phase", "table"}) {
        EXPECT_EQ(json::to_compact(*v.find(key)), json::to_compact(*host.find(key))) << key;
      }
      EXPECT_EQ(v.find("ownHand")->as_array().size(), u64(&v.find("handCounts")->as_array()[s]));
      EXPECT_EQ(json::to_compact(*views[s].find("bots")), json::to_compact(*views[0].find("bots")));
    }
    return views;
  }

  // The seat's move: null once it is sent (or played, on the host).
  json::Value act(int s, const std::string& move_id, const std::string& action) {
    return call(s, "okey_game_action", match_args("\"clientMoveId\":" + json_text(move_id) + ",\"action\":" + action));
  }

  static std::string discard(std::uint64_t tile) {
    return "{\"type\":\"discard\",\"tile\":" + std::to_string(tile) + "}";
  }
  static constexpr const char* kDraw = R"({"type":"draw","source":"stock"})";

  // The payloads of one event name that a seat has received so far.
  std::vector<json::Value> events(int s, std::string_view name) {
    std::vector<json::Value> out;
    for (const auto& e : seat(s).events()) {
      if (e.find("event")->as_string() == name) out.push_back(*e.find("payload"));
    }
    return out;
  }

  // One turn of the seat to move at `version`: a stock draw, then the first tile of the hand
  // that the host accepts. Waits for every seat after each step. The new version.
  std::uint64_t play_turn(std::uint64_t version) {
    const json::Value host = wait_view(0, version);
    const int mover = static_cast<int>(u64(host.find("view")->find("turn")));
    const bool bot = host.find("bots")->as_array()[mover].as_bool();
    const std::string phase = host.find("view")->find("phase")->as_string();
    if (bot) {  // played by the host's bot, 650 ms after it fell due
      all_at(version + 1);
      return version + 1;
    }
    if (phase == "draw") {
      EXPECT_EQ(ok_text(act(mover, "d" + std::to_string(version), kDraw)), "null");
      all_at(version + 1);
      return version + 1;
    }
    const json::Value own = wait_view(mover, version);
    const auto& hand = own.find("view")->find("ownHand")->as_array();
    for (std::size_t i = 0; i < hand.size(); ++i) {
      const std::string id = "x" + std::to_string(version) + "-" + std::to_string(i);
      const json::Value answer = act(mover, id, discard(hand[i].as_u64()));
      if (mover == 0 && answer.find("err")) continue;  // the host's refusal is its answer
      if (mover != 0) {
        // A client learns of a refusal by event; give the host a moment to answer.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool moved = false;
        bool rejected = false;
        while (!moved && !rejected && std::chrono::steady_clock::now() < deadline) {
          moved = u64(view(mover).find("version")) > version;
          for (const auto& r : events(mover, "okey-move-rejected"))
            rejected |= r.find("clientMoveId")->as_string() == id;
          if (!moved && !rejected) std::this_thread::sleep_for(5ms);
        }
        if (!moved) continue;
      }
      all_at(version + 1);
      return version + 1;
    }
    ADD_FAILURE() << "seat " << mover << " found no tile to discard";
    return version;
  }

  OkeyIpcSeats seats_;
  std::int64_t id_ = 1'000'000;
};

TEST_F(NetworkMatch, HostStartsClientsPlayLeaveReturnNextHandAndClose) {
  const auto outcome = seats_.open_and_connect(kMatch);
  ASSERT_TRUE(outcome.connected) << (outcome.failures.empty() ? "" : outcome.failures.front());

  // Opened, not started: no view anywhere; only seat 0 may start.
  for (int s = 0; s < 4; ++s) EXPECT_TRUE(view(s).is_null());
  EXPECT_EQ(ok_text(call(2, "okey_game_start", match_args())), "err: \"invalid input: okey game: NotHost\"");
  ASSERT_EQ(ok_text(call(0, "okey_game_start", match_args())), "null");
  auto views = all_at(0);
  EXPECT_EQ(u64(views[0].find("view")->find("turn")), 0u);
  EXPECT_EQ(json::to_compact(*views[2].find("bots")), "[false,false,false,false]");

  // The host opens the hand with a discard, then a client draws.
  std::uint64_t version = play_turn(0);
  ASSERT_EQ(version, 1u);
  version = play_turn(version);
  ASSERT_EQ(version, 2u);

  // Seat 1 sends two discards at once. Whichever reaches the host second is refused: with the
  // version the first one made when it still carried the old version, or as a move out of turn
  // when the first one's update had already reached seat 1 before the second was sent.
  {
    const auto hand = wait_view(1, 2).find("view")->find("ownHand")->as_array();
    const std::int64_t first = ++id_;
    const std::int64_t second = ++id_;
    const std::string head = ",\"cmd\":\"okey_game_action\",\"args\":";
    seat(1).send("{\"id\":" + std::to_string(first) + head +
                 match_args("\"clientMoveId\":\"fast-1\",\"action\":" + discard(hand[0].as_u64())) + "}");
    seat(1).send("{\"id\":" + std::to_string(second) + head +
                 match_args("\"clientMoveId\":\"fast-2\",\"action\":" + discard(hand[1].as_u64())) + "}");
    EXPECT_EQ(ok_text(seat(1).answer(first)), "null");
    EXPECT_EQ(ok_text(seat(1).answer(second)), "null");
    version = 3;
    all_at(version);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (events(1, "okey-move-rejected").empty() && std::chrono::steady_clock::now() < deadline) {
      view(1);  // reads what has arrived
      std::this_thread::sleep_for(5ms);
    }
    const auto rejected = events(1, "okey-move-rejected");
    ASSERT_EQ(rejected.size(), 1u);
    const std::string stale = rejected[0].find("clientMoveId")->as_string();
    EXPECT_TRUE(stale == "fast-1" || stale == "fast-2") << stale;
    const std::string head_text = "{\"clientMoveId\":" + json_text(stale) + ",\"matchId\":" + json_text(kMatch);
    const std::string written = json::to_compact(rejected[0]);
    EXPECT_TRUE(written == head_text + ",\"reason\":{\"expected\":3,\"reason\":\"version_mismatch\"}}" ||
                written == head_text + ",\"reason\":{\"detail\":\"NotYourTurn\",\"reason\":\"rule_violation\"}}")
        << written;
    // The discard that was accepted is the one on the table.
    const auto table = wait_view(0, 3).find("view")->find("discards")->as_array();
    EXPECT_EQ(table.back().as_u64(), hand[stale == "fast-1" ? 1 : 0].as_u64());
    for (int s : {0, 2, 3}) EXPECT_TRUE(events(s, "okey-move-rejected").empty());
  }

  // Seat 2 leaves: its bot plays the turn that is due; it returns and gets the seat back after
  // the bot's next turn.
  ASSERT_EQ(u64(wait_view(0, version).find("view")->find("turn")), 2u);
  ASSERT_EQ(ok_text(call(2, "okey_game_control", match_args("\"op\":\"leave\""))), "null");
  {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool everywhere = false;
    while (!everywhere && std::chrono::steady_clock::now() < deadline) {
      everywhere = true;
      for (int s = 0; s < 4; ++s) everywhere &= view(s).find("bots")->as_array()[2].as_bool();
      if (!everywhere) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(everywhere);
  }
  version = play_turn(version);  // the bot's draw
  version = play_turn(version);  // and discard
  ASSERT_EQ(ok_text(call(2, "okey_game_control", match_args("\"op\":\"return\""))), "null");

  // The rest of the hand, until the stock runs out.
  while (wait_view(0, version).find("view")->find("phase")->as_string() != "finished") {
    const std::uint64_t before = version;
    version = play_turn(version);
    ASSERT_GT(version, before);
    ASSERT_LT(version, 400u);
  }
  views = all_at(version);
  EXPECT_EQ(json::to_compact(*views[0].find("bots")), "[false,false,false,false]");

  // Next hand: only the host deals it.
  EXPECT_EQ(ok_text(call(3, "okey_game_next_hand", match_args())), "err: \"invalid input: okey game: NotHost\"");
  ASSERT_EQ(ok_text(call(0, "okey_game_next_hand", match_args())), "null");
  views = all_at(version + 1);
  EXPECT_NE(views[1].find("view")->find("phase")->as_string(), "finished");
  // The new record follows the new deal on the wire.
  for (int s = 0; s < 4; ++s) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (u64(view(s).find("match")->find("handsPlayed")) != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(u64(view(s).find("match")->find("handsPlayed")), 1u) << "seat " << s;
  }

  // Each seat's events carried its own views, and its last one is what the command answers.
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE("seat " + std::to_string(s));
    auto answer = view(s);  // read after every event written before it
    json::sort_keys(answer);
    const auto seen = events(s, "okey-seat-view");
    ASSERT_FALSE(seen.empty());
    std::uint64_t last = 0;
    for (const auto& e : seen) {
      EXPECT_EQ(u64(e.find("view")->find("viewer")), static_cast<std::uint64_t>(s));
      EXPECT_EQ(e.find("matchId")->as_string(), kMatch);
      last = std::max(last, u64(e.find("version")));
    }
    EXPECT_EQ(last, version + 1);
    EXPECT_EQ(json::to_compact(seen.back()), json::to_compact(answer));
  }

  // Close: every seat forgets the match; a second close finds nothing.
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(ok_text(call(s, "okey_transport_close", match_args())), "null");
    EXPECT_TRUE(view(s).is_null());
    EXPECT_EQ(ok_text(call(s, "okey_transport_close", match_args())),
              "err: \"invalid input: okey transport: not_open\"");
  }
}

}  // namespace
}  // namespace veltrom::test
