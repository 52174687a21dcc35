#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/deadlines.hpp"
#include "support/fake_service.hpp"
#include "support/grant_signer.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {

// One veltrom-ipc process per seat of a networked okey match, each signed in as its own user
// against one fake service and trusting the grants of one test signer; the test stands in for
// the pages and relays the signalling between them. A seat that ends other than with 0 has its
// standard error shown (IpcProcess::show_stderr), and so has every seat of a test that failed.
//
//   OkeyIpcSeats seats(2);
//   auto outcome = seats.open_and_connect(match_id);   // every link's channel open, or failures
class OkeyIpcSeats {
 public:
  // `extra_args`: given to every seat's process after the set's own. `program`: what each seat
  // runs instead of veltrom-ipc, with its first arguments (the set's follow), for a test of the
  // set itself.
  explicit OkeyIpcSeats(int count, std::vector<std::string> extra_args = {}, std::vector<std::string> program = {});
  // Ends the seats still running, all at once (end of input).
  ~OkeyIpcSeats();
  OkeyIpcSeats(const OkeyIpcSeats&) = delete;
  OkeyIpcSeats& operator=(const OkeyIpcSeats&) = delete;

  int count() const { return static_cast<int>(processes_.size()); }
  IpcProcess& process(int seat) { return *processes_.at(seat); }
  static std::int64_t user(int seat) { return 1000 + seat; }

  // The `grant` object (JSON text) for `seat` of `match_id`, every seat of this set occupied.
  std::string grant_json(int seat, const std::string& match_id);

  struct Outcome {
    bool connected = false;                         // every seat reported "channel_open" for every other seat
    std::chrono::nanoseconds elapsed{};             // from the first open sent to the last channel opening
    std::vector<std::vector<json::Value>> signals;  // "okey-signal-out" payloads, per sending seat
    std::vector<std::vector<json::Value>> states;   // "okey-transport-state" payloads, per seat
    std::vector<std::string> failures;              // answers other than null, time-outs
  };

  // Sends okey_transport_open to every seat at once, then relays each "okey-signal-out" event
  // into okey_transport_signal of the seat it names, as a page would, until every link is open or
  // `limit` is over (a bound against a hang, as IpcProcess's waits).
  Outcome open_and_connect(const std::string& match_id, std::chrono::milliseconds limit = kHangBound);

  // Ends every process (end of input) and gives their exit codes (128 + a signal's number). A seat
  // still running `bound` after the end of its input is taken as hung: named, its threads'
  // backtraces and its standard error shown, ended (SIGKILL: 137) and the test failed
  // (IpcProcess::wait).
  std::vector<int> finish(std::chrono::milliseconds bound = kHangBound);

  // Replaces the seat's process (ended or not) with a new one, signed in as the same user.
  void restart(int seat);

 private:
  std::int64_t next_id() { return ++id_; }
  // A new signed-in process for the seat, its data folder kept.
  std::unique_ptr<IpcProcess> start(int seat);

  std::vector<std::string> extra_args_;
  std::vector<std::string> program_;
  FakeService api_;
  GrantSigner signer_;
  std::vector<std::unique_ptr<TempDir>> homes_;
  std::vector<std::unique_ptr<IpcProcess>> processes_;
  std::int64_t id_ = 0;
  int nonce_ = 0;
};

}  // namespace veltrom::test
