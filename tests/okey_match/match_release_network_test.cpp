// Matches between veltrom-ipc processes over webrtcbin on loopback, ended the ways a match ends:
// closed by both pages, or by the page that stays after the other seat's process went away. The
// processes that stay give back every socket and thread the match took.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "json/write.hpp"
#include "support/okey_ipc_seats.hpp"
#include "support/process_counts.hpp"

namespace veltrom::test {
namespace {

using namespace std::chrono_literals;

const std::string kMatch = "6d61746368206c6561766573206e6f6e";
const std::string kMatchArgs = "{\"matchId\":\"" + kMatch + "\"}";

struct EndingCase {
  const char* name;
  std::vector<int> staying;  // the seats whose processes live through every match; the other's
                             // process is killed before the staying page closes the match
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class MatchEnding : public ::testing::TestWithParam<EndingCase> {
 protected:
  MatchEnding() : seats_(2) {}

  std::string answer_text(int seat, std::string_view cmd) {
    const json::Value answer = seats_.process(seat).call(++id_, cmd, kMatchArgs);
    if (const json::Value* ok = answer.find("ok")) return json::to_compact(*ok);
    return "err: " + json::to_compact(*answer.find("err"));
  }

  // One match: connected, started by the host, seen by the guest, then ended.
  void round() {
    const auto outcome = seats_.open_and_connect(kMatch);
    ASSERT_TRUE(outcome.connected) << outcome.failures.front();
    ASSERT_EQ(answer_text(0, "okey_game_start"), "null");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (answer_text(1, "okey_game_view") == "null" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(answer_text(1, "okey_game_view"), "null") << "the guest never saw the game";

    const std::vector<int>& stay = GetParam().staying;
    if (stay.size() == 1) seats_.process(1 - stay[0]).kill();
    for (int seat : stay) EXPECT_EQ(answer_text(seat, "okey_transport_close"), "null") << "seat " << seat;
    if (stay.size() == 1) seats_.restart(1 - stay[0]);
  }

  OkeyIpcSeats seats_;
  std::int64_t id_ = 5'000'000;
};

TEST_P(MatchEnding, TheStayingProcessesGiveBackEverySocketAndThread) {
  constexpr int kRounds = 10;
  ASSERT_NO_FATAL_FAILURE(round());  // GStreamer and its shared threads start with the first match
  const std::vector<int>& stay = GetParam().staying;
  std::vector<ProcessCounts> idle;
  for (int seat : stay) idle.push_back(settled_counts(seats_.process(seat).pid()));
  for (int i = 0; i < kRounds; ++i) ASSERT_NO_FATAL_FAILURE(round()) << "round " << i;
  for (std::size_t i = 0; i < stay.size(); ++i) {
    const ProcessCounts after = counts_back_to(seats_.process(stay[i]).pid(), idle[i]);
    EXPECT_TRUE(after.within(idle[i])) << "seat " << stay[i] << " idle: " << idle[i] << "; after " << kRounds
                                       << " matches: " << after;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, MatchEnding,
                         ::testing::Values(EndingCase{"BothPagesClose", {0, 1}}, EndingCase{"GuestGoesAway", {0}},
                                           EndingCase{"HostGoesAway", {1}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrom::test
