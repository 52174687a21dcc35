/*
 * Starts one process per seat, signs each in against a fake service, and plays the page's part
 * between them by passing signalling from one seat to another. Construction registers the login
 * answer and then starts the seats one by one. Opening a match sends all the open commands first,
 * then handles the merged output of the processes on the calling thread until the links are up or
 * the time limit passes. Reader threads only queue lines, so the bookkeeping of an outcome needs
 * no lock.
 */
#include "support/okey_ipc_seats.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/deadlines.hpp"

namespace veltrom::test {
namespace {

std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// The value must hold an integer: whatever is not stored as unsigned is read as a negative one.
std::int64_t integer(const json::Value& v) {
  return v.kind() == json::Kind::unsigned_int ? static_cast<std::int64_t>(v.as_u64()) : v.as_negative();
}

// Lines of several processes as they come, read by one thread per process.
class LineMerger {
 public:
  // The process pointers are borrowed, so the processes must outlive the merger. Their index in
  // the list becomes the seat number attached to each line.
  explicit LineMerger(std::vector<IpcProcess*> processes) {
    for (std::size_t i = 0; i < processes.size(); ++i) {
      readers_.emplace_back([this, i, p = processes[i]] {
        while (!stop_) {
          // The short wait lets the thread look at stop_ again, so a silent process holds up the
          // destructor by about 50 ms and not for good.
          auto line = p->read_line(std::chrono::milliseconds(50));
          if (!line) continue;
          {
            std::lock_guard lock(mu_);
            lines_.emplace_back(static_cast<int>(i), std::move(*line));
          }
          cv_.notify_one();
        }
      });
    }
  }
  // The threads use the queue, the mutex and the condition variable, so they are joined before
  // those members go.
  ~LineMerger() {
    stop_ = true;
    for (auto& t : readers_) t.join();
  }

  std::optional<std::pair<int, std::string>> next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // The queue is checked before the deadline counts, so lines already waiting are still handed
    // out after it. Nothing is returned only when the queue is empty and the time is over.
    if (!cv_.wait_until(lock, deadline, [&] { return !lines_.empty(); })) return std::nullopt;
    auto item = std::move(lines_.front());
    lines_.pop_front();
    return item;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> lines_;
  std::vector<std::thread> readers_;
};

std::string email_of(int seat) { return "seat" + std::to_string(seat) + "@example.org"; }

}  // namespace

OkeyIpcSeats::OkeyIpcSeats(int count, std::vector<std::string> extra_args, std::vector<std::string> program)
    : extra_args_(std::move(extra_args)), program_(std::move(program)) {
  api_.on("POST", "/auth/login", [](const RecordedRequest& request) {
    const auto body = request.json();
    const std::string email = body.is_object() ? body.value("email", "") : "";
    // Accepts the four possible seats whatever the set's count, and does not look at the password.
    // Seat 2 gets user id 1002, the token "access-2" and session 3.
    for (int seat = 0; seat < 4; ++seat) {
      if (email != email_of(seat)) continue;
      return Reply::json(200, {{"accessToken", "access-" + std::to_string(seat)},
                               {"refreshToken", "refresh-" + std::to_string(seat)},
                               {"user", {{"id", user(seat)}, {"email", email}}},
                               {"sessionId", seat + 1}});
    }
    return Reply::json(401, {{"message", "unknown user"}});
  });

  for (int seat = 0; seat < count; ++seat) {
    // The folder has to exist first, since start() looks it up by seat number.
    homes_.push_back(std::make_unique<TempDir>());
    processes_.push_back(start(seat));
  }
}

std::unique_ptr<IpcProcess> OkeyIpcSeats::start(int seat) {
  IpcProcess::Options options;
  // The seats gather on loopback only, so they connect where nothing else is up.
  options.args = {"--api-base",         api_.base_url(), "--ca-file",    api_.ca_file().string(),
                  "--credential-store", "memory",        "--roster-key", signer_.public_key_hex(),
                  "--ice-address",      "127.0.0.1"};
  options.args.insert(options.args.end(), extra_args_.begin(), extra_args_.end());
  if (!program_.empty()) {
    options.program = program_.front();
    // The program's remaining words go in front of the set's own arguments, so {"a", "b"} runs a
    // with b first and "--api-base" after it.
    options.args.insert(options.args.begin(), program_.begin() + 1, program_.end());
  }
  // The folder belongs to the seat and not to the process, so a restarted seat finds the data its
  // predecessor left.
  options.env = {{"APPDATA", homes_.at(seat)->path().string()}, {"VELTROM_LOG", "warn"}};
  options.name = "seat " + std::to_string(seat);
  auto process = std::make_unique<IpcProcess>(std::move(options));
  const std::int64_t id = next_id();
  json::Value answer = process->call(
      id, "auth_login", "{\"args\":{\"email\":" + json_text(email_of(seat)) + ",\"password\":\"pass-word\"}}");
  if (answer.find("ok") == nullptr) {
    throw std::runtime_error("seat " + std::to_string(seat) + " could not sign in: " + json::to_compact(answer));
  }
  return process;
}

void OkeyIpcSeats::restart(int seat) {
  // The old process is destroyed before the new one starts; a plain assignment would start the new
  // one first, and both would use the same data folder for a while.
  processes_.at(seat).reset();
  processes_.at(seat) = start(seat);
}

std::string OkeyIpcSeats::grant_json(int seat, const std::string& match_id) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string seats;
  for (int s = 0; s < 4; ++s) {
    // Seats beyond the set's count are written as null: two seats give [1000,1001,null,null].
    if (s) seats += ",";
    seats += s < count() ? std::to_string(user(s)) : "null";
  }
  // Kept as one string because the signature covers these exact bytes. The grant is valid for 60
  // seconds from now, and the rising nonce makes each grant differ from the one before.
  const std::string payload =
      "{\"v\":1,\"matchId\":" + json_text(match_id) + ",\"userId\":" + std::to_string(user(seat)) +
      ",\"seat\":" + std::to_string(seat) + ",\"serverId\":1,\"seats\":[" + seats +
      "],\"started\":false,\"issuedAt\":" + std::to_string(now) + ",\"expiresAt\":" + std::to_string(now + 60) +
      ",\"nonce\":\"nonce-" + std::to_string(++nonce_) + "\"}";
  // The payload travels as an escaped JSON string and not as a nested object, so the receiver gets
  // back the very text that was signed.
  return "{\"payload\":" + json_text(payload) + ",\"signature\":\"" + signer_.sign_hex(payload) + "\"}";
}

OkeyIpcSeats::Outcome OkeyIpcSeats::open_and_connect(const std::string& match_id, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const int n = count();
  Outcome outcome;
  outcome.signals.resize(n);
  outcome.states.resize(n);
  std::vector<std::string> grants;
  // Grants are signed before the clock starts, which keeps that work out of the elapsed time.
  for (int seat = 0; seat < n; ++seat) grants.push_back(grant_json(seat, match_id));

  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::vector<std::int64_t> open_ids(n);
  for (int seat = 0; seat < n; ++seat) {
    // Remembered so that the answer to the open can be told from the answers to relayed signals.
    open_ids[seat] = next_id();
    process(seat).send("{\"id\":" + std::to_string(open_ids[seat]) +
                       ",\"cmd\":\"okey_transport_open\",\"args\":{\"args\":{\"matchId\":" + json_text(match_id) +
                       ",\"grant\":" + grants[seat] + "}}}");
  }

  // Signals wait until every seat has answered its open, as a page would wait for its peers.
  std::vector<std::pair<int, json::Value>> held;  // (target seat, signal)
  int opens_answered = 0;
  std::vector<std::vector<bool>> open_to(n, std::vector<bool>(n, false));
  int channels_open = 0;
  // Each end of a link reports its own channel, so directions are counted: 2 for two seats, 12 for
  // four. A single seat wants 0, which skips the loop and counts as connected.
  const int channels_wanted = n * (n - 1);

  auto relay = [&](int to, const json::Value& signal) {
    process(to).send("{\"id\":" + std::to_string(next_id()) +
                     ",\"cmd\":\"okey_transport_signal\",\"args\":{\"signal\":" + json::to_compact(signal) + "}}");
  };

  std::vector<IpcProcess*> all;
  for (int seat = 0; seat < n; ++seat) all.push_back(&process(seat));
  // Until this goes out of scope its threads consume the processes' output, so nothing else may
  // read lines meanwhile. Lines it has queued but not handed out are lost with it.
  LineMerger merger(all);
  while (channels_open < channels_wanted) {
    auto next = merger.next(deadline);
    if (!next) break;
    {
      const int seat = next->first;
      const std::string* line = &next->second;
      auto value = json::parse(*line);
      if (!value || !value->is_object()) {
        outcome.failures.push_back("seat " + std::to_string(seat) + " wrote " + *line);
        continue;
      }
      if (const json::Value* event = value->find("event")) {
        const json::Value* payload = value->find("payload");
        if (payload == nullptr) continue;
        if (event->is_string() && event->as_string() == "okey-signal-out") {
          outcome.signals[seat].push_back(*payload);
          // The sender's seat is added to a copy, so the recorded signal stays as the process
          // emitted it.
          json::Value signal = *payload;
          signal.add("fromSeat", seat);
          const json::Value* to = payload->find("toSeat");
          // A signal without a target becomes -1 and is recorded as a failure instead of being
          // relayed.
          const int target = to ? static_cast<int>(integer(*to)) : -1;
          if (target < 0 || target >= n) {
            outcome.failures.push_back("signal for seat " + std::to_string(target));
          } else if (opens_answered < n) {
            held.emplace_back(target, std::move(signal));
          } else {
            relay(target, signal);
          }
        } else if (event->is_string() && event->as_string() == "okey-transport-state") {
          outcome.states[seat].push_back(*payload);
          const json::Value* state = payload->find("state");
          const json::Value* peer = payload->find("seat");
          if (state && peer && state->as_string() == "channel_open") {
            const auto other = static_cast<int>(integer(*peer));
            // A repeated report of the same direction is not counted again; otherwise the loop
            // could end with another link still closed.
            if (other < n && !open_to[seat][other]) {
              open_to[seat][other] = true;
              ++channels_open;
            }
          }
        }
        continue;
      }
      const json::Value* id = value->find("id");
      const json::Value* ok = value->find("ok");
      // Success is an "ok" that is present and null. Anything else is recorded, and the loop goes
      // on.
      if (ok == nullptr || !ok->is_null()) {
        outcome.failures.push_back("seat " + std::to_string(seat) + " answered " + *line);
      }
      if (id != nullptr) {
        for (int s = 0; s < n; ++s) {
          // A refused open counts as answered too, so one failing seat does not keep the others'
          // signals held back.
          if (s == seat && integer(*id) == open_ids[s]) ++opens_answered;
        }
      }
      // Held signals go out in the order they came, before any later one is relayed directly.
      if (opens_answered == n && !held.empty()) {
        for (auto& [to, signal] : held) relay(to, signal);
        held.clear();
      }
    }
  }
  outcome.elapsed = Clock::now() - start;
  outcome.connected = channels_open == channels_wanted;
  if (!outcome.connected) outcome.failures.push_back("links not open in time");
  return outcome;
}

// Members are destroyed in reverse order of declaration, so the processes end while their data
// folders and the fake service still exist.
OkeyIpcSeats::~OkeyIpcSeats() {
  // All at once: each seat's own end (IpcProcess) would wait for them one after the other.
  for (auto& p : processes_) p->close_stdin();
}

std::vector<int> OkeyIpcSeats::finish(std::chrono::milliseconds bound) {
  for (auto& p : processes_) p->close_stdin();
  // One deadline for all: they end side by side.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<int> codes;
  for (auto& p : processes_) {
    // Codes are collected in seat order, so the position in the result is the seat number. Time
    // spent on one seat comes out of the shared bound for the next.
    codes.push_back(p->wait_until(deadline));
    if (codes.back() != 0) p->show_stderr();
  }
  return codes;
}

}  // namespace veltrom::test
