#include "support/match_fixture.hpp"

#include <stdexcept>

#include "json/parse.hpp"
#include "okey_transport/peer.hpp"

namespace veltrom::test {

using namespace okey_transport;

json::Value PageEvent::value() const {
  auto parsed = json::parse(payload);
  if (!parsed) throw std::runtime_error("event payload is not JSON: " + payload);
  return std::move(*parsed);
}

void RecordingEmitter::emit(std::string_view event, std::string payload) {
  std::lock_guard lock(mu_);
  events_.push_back(PageEvent{std::string(event), std::move(payload)});
}

void RecordingEmitter::emit_to(std::string_view, std::string_view event, std::string payload) {
  emit(event, std::move(payload));
}

std::vector<PageEvent> RecordingEmitter::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingEmitter::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& e : events_) names.push_back(e.name);
  return names;
}

std::vector<PageEvent> RecordingEmitter::take() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

MatchBench::MatchBench()
    : factory(std::make_shared<platform::FakePeerFactory>()),
      parts(Transport::create(factory)),
      registry(std::make_shared<GameRegistry>()),
      page(std::make_shared<RecordingEmitter>()) {
  registry->emitter.install(page);
}

MatchBench::~MatchBench() {
  for (const auto& c : factory->connections()) c->close();
}

void MatchBench::link(const std::string& match_id, std::uint8_t local, std::map<std::uint8_t, Channel> remotes) {
  const platform::SerialPost inline_post = [](const std::function<void()>& work) { work(); };
  run([&]() -> rt::Task<void> {
    MatchLink link;
    link.frames.match_id = match_id;
    link.frames.seat = local;
    link.seat = local;
    for (const auto& [seat, kind] : remotes) {
      auto peer = create_peer(transport(), match_id, seat, platform::PeerConfig{});
      if (!peer) throw std::runtime_error("fake peer refused");
      if (kind != Channel::none) {
        auto channel = std::make_shared<platform::FakeDataChannel>("okey-v1", inline_post);
        if (kind == Channel::open) channel->open();
        channels_[{match_id, seat}] = channel;
        (*peer)->channel->channels.emplace(0, channel);
      }
      link.peers.emplace(seat, std::move(*peer));
    }
    auto guard = co_await transport().links_lock.lock();
    transport().links.insert_or_assign(match_id, std::move(link));
  }());
}

std::shared_ptr<platform::FakeDataChannel> MatchBench::channel(const std::string& match_id, std::uint8_t seat) {
  auto it = channels_.find({match_id, seat});
  return it == channels_.end() ? nullptr : it->second;
}

std::vector<SentFrame> MatchBench::sent(const std::string& match_id, std::uint8_t seat) {
  std::vector<SentFrame> frames;
  auto ch = channel(match_id, seat);
  if (!ch) return frames;
  for (auto& text : ch->sent()) {
    auto envelope = parse_envelope(text);
    if (!envelope) throw std::runtime_error("a sent frame does not read back: " + text);
    frames.push_back(SentFrame{std::move(*envelope), std::move(text)});
  }
  return frames;
}

std::uint64_t MatchBench::link_seq(const std::string& match_id) {
  return run([&]() -> rt::Task<std::uint64_t> {
    auto guard = co_await transport().links_lock.lock();
    co_return transport().links.at(match_id).frames.seq;
  }());
}

void MatchBench::put(MatchRuntime runtime) {
  run([&]() -> rt::Task<void> {
    auto guard = co_await registry->lock.lock();
    std::string key = runtime.match_id;
    registry->matches.insert_or_assign(std::move(key), std::move(runtime));
  }());
}

std::optional<MatchRuntime> MatchBench::get(const std::string& match_id) {
  return run([&]() -> rt::Task<std::optional<MatchRuntime>> {
    auto guard = co_await registry->lock.lock();
    auto it = registry->matches.find(match_id);
    if (it == registry->matches.end()) co_return std::nullopt;
    co_return it->second;
  }());
}

IncomingFrame MatchBench::frame_from(const std::string& match_id, std::uint8_t seat, const WireMessage& message) {
  auto [it, fresh] = remote_frames_.try_emplace({match_id, seat});
  if (fresh) {
    it->second.match_id = match_id;
    it->second.seat = seat;
  }
  auto text = seal_frame(it->second, message);
  if (!text) throw std::runtime_error("cannot seal a test frame");
  return IncomingFrame{match_id, seat, std::vector<std::uint8_t>(text->begin(), text->end())};
}

}  // namespace veltrom::test
