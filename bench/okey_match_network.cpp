// Move latency of a networked match over real WebRTC on loopback, between four veltrom-ipc
// processes: from a client seat's okey_game_action until every seat (the mover, the host and the
// two others) has emitted the "okey-seat-view" of the new version. Reported as the median and the
// 99th percentile over the client moves of several hands.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/okey_ipc_seats.hpp"

namespace {

using namespace veltrom;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kMatch = "6c6174656e6379206f6e206c6f6f7062";

// A null pointer and a value that is not an unsigned integer both give 0, so a view without a
// usable version looks the same as one of version 0.
std::uint64_t u64(const json::Value* v) {
  return v != nullptr && v->kind() == json::Kind::unsigned_int ? v->as_u64() : 0;
}

// What one seat's process writes, read by a thread of its own and stamped on arrival.
class SeatLines {
 public:
  // `at` is when the reader thread got the line, not when the benchmark thread looked at it, so a
  // late look does not lengthen a latency.
  struct View {
    Clock::time_point at;
    std::uint64_t version;
    json::Value value;
  };

  // The thread starts in the body, once the mutex, the condition variable and the containers it
  // uses are constructed. The process must outlive this object.
  explicit SeatLines(test::IpcProcess& process) : process_(process) {
    reader_ = std::thread([this] {
      while (!stop_) {
        // The short timeout bounds how long the destructor waits in join, since `stop_` is looked
        // at only between reads.
        auto line = process_.read_line(20ms);
        if (!line) continue;
        // Stamped before the parse and before taking the lock, so neither counts as latency.
        const auto at = Clock::now();
        auto value = json::parse(*line);
        if (!value || !value->is_object()) continue;
        std::lock_guard lock(mu_);
        // An event is known by its "event" key and a command's answer by its "id"; other objects
        // are dropped.
        if (const json::Value* event = value->find("event")) {
          const std::string& name = event->as_string();
          const json::Value& payload = *value->find("payload");
          if (name == "okey-seat-view") views_.push_back({at, u64(payload.find("version")), payload});
          if (name == "okey-move-rejected") rejected_.push_back(payload.find("clientMoveId")->as_string());
        } else if (const json::Value* id = value->find("id")) {
          answers_[static_cast<std::int64_t>(u64(id))] = *value;
        }
        cv_.notify_all();
      }
    });
  }
  ~SeatLines() {
    stop_ = true;
    reader_.join();
  }

  void send(const std::string& line) { process_.send(line); }

  // Waits up to 20 seconds, then throws. Answers are never erased, so an id must not be used twice
  // on one seat.
  json::Value answer(std::int64_t id) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return answers_.contains(id); })) throw std::runtime_error("no answer");
    return answers_.at(id);
  }

  // The first view of `version` that arrived since the last `forget`.
  std::optional<View> wait_version(std::uint64_t version, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    std::optional<View> found;
    // The predicate runs before any waiting, so a view that is already stored is returned even
    // when the deadline has passed. The scan goes from the oldest, so a repeated view of the same
    // version does not move the arrival time.
    cv_.wait_until(lock, deadline, [&] {
      for (const auto& v : views_) {
        if (v.version == version) {
          found = v;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Rejections outlive `forget`; that is harmless as long as each move id is used once, which
  // `Table::move` ensures with its counter.
  bool rejected(const std::string& move_id) {
    std::lock_guard lock(mu_);
    return std::find(rejected_.begin(), rejected_.end(), move_id) != rejected_.end();
  }

  // Versions start again at 0 with each deal, so views left from the last hand would answer a wait
  // for the new one.
  void forget() {
    std::lock_guard lock(mu_);
    views_.clear();
  }

 private:
  test::IpcProcess& process_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<View> views_;
  std::vector<std::string> rejected_;
  std::map<std::int64_t, json::Value> answers_;
  std::thread reader_;
};

// The result includes the quotes, so callers place it directly after a colon.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Plays all four seats from one thread; seat 0 is the host and gives the turn and phase for each
// step.
class Table {
 public:
  // Each reader thread holds its object's address, so the objects live behind pointers and stay
  // put when the vector grows.
  explicit Table(test::OkeyIpcSeats& seats) {
    for (int s = 0; s < 4; ++s) lines_.push_back(std::make_unique<SeatLines>(seats.process(s)));
  }

  // `extra` is raw JSON members without a leading comma. The call blocks until the seat answers; a
  // refusal is returned, not thrown.
  json::Value command(int seat, std::string_view cmd, const std::string& extra = "") {
    const std::int64_t id = ++id_;
    lines_[seat]->send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) +
                       "\",\"args\":{\"matchId\":" + json_text(kMatch) + (extra.empty() ? "" : "," + extra) + "}}");
    return lines_[seat]->answer(id);
  }

  // Every seat's view of `version`; the time the last one arrived.
  std::optional<Clock::time_point> all_at(std::uint64_t version, std::chrono::milliseconds limit = 10s) {
    // One deadline serves all four seats, so the whole wait is bounded by `limit`, not four times
    // that. Asking the seats in turn does not distort the result: arrivals after 3, 9, 4 and 5 ms
    // give 9.
    const auto deadline = Clock::now() + limit;
    Clock::time_point last{};
    for (auto& seat : lines_) {
      auto view = seat->wait_version(version, deadline);
      if (!view) return std::nullopt;
      last = std::max(last, view->at);
    }
    return last;
  }

  json::Value view_of(int seat, std::uint64_t version) {
    auto v = lines_[seat]->wait_version(version, Clock::now() + 10s);
    if (!v) throw std::runtime_error("seat without a view");
    return v->value;
  }

  void new_deal() {
    // Must come before the start command: forgetting afterwards could drop the new deal's version
    // 0.
    for (auto& seat : lines_) seat->forget();
    const auto answer = command(0, "okey_game_start");
    if (!answer.find("ok")) throw std::runtime_error("start refused: " + json::to_compact(answer));
    if (!all_at(0)) throw std::runtime_error("the deal did not reach every seat");
  }

  // Plays one move of the seat to move at `version`; the latency when a client moved.
  std::optional<std::chrono::nanoseconds> move(std::uint64_t version) {
    const json::Value host = view_of(0, version);
    const int mover = static_cast<int>(u64(host.find("view")->find("turn")));
    const bool draw = host.find("view")->find("phase")->as_string() == "draw";
    // Candidates in the order they are tried: a single stock draw, or a discard of each tile in
    // the mover's hand until one is accepted.
    std::vector<std::string> actions;
    if (draw) {
      actions.emplace_back(R"({"type":"draw","source":"stock"})");
    } else {
      // The view is kept: the loop's range would otherwise point into a temporary gone before it.
      const json::Value own = view_of(mover, version);
      for (const auto& tile : own.find("view")->find("ownHand")->as_array()) {
        actions.push_back("{\"type\":\"discard\",\"tile\":" + std::to_string(tile.as_u64()) + "}");
      }
    }
    for (const auto& action : actions) {
      // Every try gets a new id, so the rejection of an earlier tile cannot be taken for this
      // one's.
      const std::string id = std::string("m").append(std::to_string(++moves_));
      // Taken anew for each try, so refused tiles add nothing to the latency of the accepted one,
      // while the command's own round trip is included.
      const auto sent = Clock::now();
      const auto answer =
          command(mover, "okey_game_action", "\"clientMoveId\":" + json_text(id) + ",\"action\":" + action);
      if (!answer.find("ok")) continue;  // the host refused its own move
      // A client's refusal comes back as an event; the next version as views.
      std::optional<Clock::time_point> done;
      // Waiting in 50 ms slices lets a rejection be noticed early. The slices do not round the
      // latency, which comes from the arrival stamps.
      const auto deadline = Clock::now() + 10s;
      while (!done && Clock::now() < deadline && !lines_[mover]->rejected(id)) done = all_at(version + 1, 50ms);
      if (!done) continue;
      // An empty result means that the host moved, with every seat already at the new version;
      // failure throws instead.
      if (mover == 0) return std::nullopt;
      return *done - sent;
    }
    throw std::runtime_error("no move was accepted");
  }

 private:
  std::vector<std::unique_ptr<SeatLines>> lines_;
  std::int64_t id_ = 1'000'000;
  int moves_ = 0;
};

void BM_ClientMoveLatency(benchmark::State& state) {
  test::OkeyIpcSeats seats(4);
  const auto outcome = seats.open_and_connect(kMatch);
  if (!outcome.connected) {
    state.SkipWithError("the peer links did not open");
    return;
  }
  // Declared after `seats`, so the reader threads are joined before the processes they read from
  // are destroyed.
  Table table(seats);
  std::vector<double> ms;
  const auto wanted = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const auto start = Clock::now();
    // Checked only between hands, so the last hand is played out and there may be more samples
    // than asked for.
    while (ms.size() < wanted) {
      table.new_deal();
      std::uint64_t version = 0;
      for (;;) {
        const json::Value host = table.view_of(0, version);
        if (host.find("view")->find("phase")->as_string() == "finished") break;
        if (auto latency = table.move(version))
          ms.push_back(std::chrono::duration<double, std::milli>(*latency).count());
        // Relies on each accepted move raising the version by exactly one.
        ++version;
      }
    }
    // This is the time of all the hands together; the latencies are in the counters.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank in the sorted samples, which must not be empty. With 300 samples the median is
  // index 150 (149.5 rounded up) and the 99th percentile index 296 (296.01 rounded down).
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(std::lround(q * static_cast<double>(ms.size() - 1))))];
  };
  state.counters["client_moves"] = static_cast<double>(ms.size());
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}
// One iteration only: `ms` is kept across iterations, so a second one would find it full and play
// nothing.
BENCHMARK(BM_ClientMoveLatency)->Arg(300)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
