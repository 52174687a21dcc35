#pragma once

// The pieces a test of the match runtime needs around it: a page that records events, a
// transport over the in-memory WebRTC stack whose match links the test lays out by hand (one
// channel per remote seat, open or not), and frames sealed as another seat would seal them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "okey_transport/envelope.hpp"
#include "okey_transport/game_runtime.hpp"
#include "okey_transport/transport.hpp"
#include "platform/peer_connection_fake.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace veltrom::test {

struct PageEvent {
  std::string name;
  std::string payload;  // compact JSON text as emitted
  json::Value value() const;
};

class RecordingEmitter final : public platform::PageEmitter {
 public:
  void emit(std::string_view event, std::string payload) override;
  void emit_to(std::string_view, std::string_view event, std::string payload) override;

  std::vector<PageEvent> events() const;
  std::vector<std::string> names() const;
  // Takes what was recorded so far.
  std::vector<PageEvent> take();

 private:
  mutable std::mutex mu_;
  std::vector<PageEvent> events_;
};

// One frame as the page-facing runtime sent it: the envelope read back.
struct SentFrame {
  okey_transport::Envelope envelope;
  std::string text;
};

class MatchBench {
 public:
  MatchBench();
  ~MatchBench();
  MatchBench(const MatchBench&) = delete;
  MatchBench& operator=(const MatchBench&) = delete;

  template <class T>
  T run(rt::Task<T> task) {
    return rt::block_on(runtime, std::move(task));
  }

  // A MatchLink for the match at the local seat, with a peer toward each remote seat whose
  // channel is open, closed or absent.
  enum class Channel : std::uint8_t { open, closed, none };
  void link(const std::string& match_id, std::uint8_t local, std::map<std::uint8_t, Channel> remotes);
  // The channel toward a remote seat (null when the link was laid without one).
  std::shared_ptr<platform::FakeDataChannel> channel(const std::string& match_id, std::uint8_t seat);
  // What was written on the channel toward `seat`, read back.
  std::vector<SentFrame> sent(const std::string& match_id, std::uint8_t seat);
  std::uint64_t link_seq(const std::string& match_id);

  void put(okey_transport::MatchRuntime runtime);
  // A copy of the registered runtime (none when absent).
  std::optional<okey_transport::MatchRuntime> get(const std::string& match_id);

  // A frame from `seat` as it would arrive on its channel; `seq` is the sender's next number.
  okey_transport::IncomingFrame frame_from(const std::string& match_id, std::uint8_t seat,
                                           const okey_transport::WireMessage& message);

  rt::Runtime runtime;
  std::shared_ptr<platform::FakePeerFactory> factory;
  okey_transport::Transport::Created parts;
  std::shared_ptr<okey_transport::GameRegistry> registry;
  std::shared_ptr<RecordingEmitter> page;

  okey_transport::Transport& transport() { return *parts.transport; }

 private:
  std::map<std::pair<std::string, std::uint8_t>, std::shared_ptr<platform::FakeDataChannel>> channels_;
  std::map<std::pair<std::string, std::uint8_t>, okey_transport::FrameState> remote_frames_;
};

}  // namespace veltrom::test
