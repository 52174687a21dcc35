/*
 * Opens, watches and takes down the peer links of the matches. open_match builds the links of a
 * match and stores them in the map, watch_links visits them, and remove_match_link and
 * close_transport take them out again. These coroutines share the map and touch it only under
 * links_lock; watch_links and close_transport first copy or move out what they need, then release
 * the lock before they wait on a peer.
 */
#include "okey_transport/transport.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/fault.hpp"
#include "okey_transport/peer.hpp"
#include "okey_transport/roster.hpp"
#include "platform/peer_connection_gst.hpp"

namespace veltrom::okey_transport {
namespace {

// webrtcbin connections, with GStreamer started at the first one rather than at start-up.
class LazyGstFactory final : public platform::PeerFactory {
 public:
  std::expected<std::shared_ptr<platform::PeerConnection>, std::string> create(const platform::PeerConfig& config,
                                                                               platform::SerialPost post) override {
    // Concurrent first calls wait here for the one that makes the factory, so real_ is set before
    // any of them uses it.
    std::call_once(once_, [this] { real_ = platform::make_gst_peer_factory(); });
    return real_->create(config, std::move(post));
  }

 private:
  std::once_flag once_;
  std::shared_ptr<platform::PeerFactory> real_;
};

std::array<unsigned char, 16> next_map_key() {
  thread_local std::array<unsigned char, 16> key = [] {
    std::array<unsigned char, 16> k{};
    if (sodium_init() < 0) core::fault("libsodium could not start");
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  // Copied before the step, so a thread's first map gets the drawn key itself and its second map
  // the key advanced by one.
  std::array<unsigned char, 16> out = key;
  // The first 64-bit half goes up by one for the next map.
  std::uint64_t first = 0;
  std::memcpy(&first, key.data(), sizeof first);
  ++first;
  std::memcpy(key.data(), &first, sizeof first);
  return out;
}

// Each link of the match is closed: marked while the match is taken out, under the link lock, so
// that nothing of a link is told, or heard by the page, once it is no longer its match's.
void mark_links_closed(const MatchLink& link) {
  for (const auto& [seat, peer] : link.peers) mark_closed(*peer->departure);
}

}  // namespace

KeyedHash::KeyedHash() : key_(next_map_key()) {}

std::size_t KeyedHash::operator()(std::string_view key) const noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), key_.data());
  std::uint64_t h = 0;
  // crypto_shorthash gives 8 bytes, which fill h exactly.
  std::memcpy(&h, out, sizeof h);
  return static_cast<std::size_t>(h);
}

std::size_t KeyedHash::operator()(std::uint8_t key) const noexcept {
  return (*this)(std::string_view(reinterpret_cast<const char*>(&key), 1));
}

// The place's deleter holds its own reference to the counter, so a place may outlive the
// FrameBudget it came from.
std::shared_ptr<const void> FrameBudget::take() {
  // fetch_add returns the count before the add: at 255 the frame gets the last place, at 256 the
  // add is undone and the frame is refused. Adding before testing keeps two threads from both
  // getting the last place.
  if (count_->fetch_add(1) >= kLinkFrameBudget) {
    count_->fetch_sub(1);
    return nullptr;
  }
  // Any non-null pointer marks the place; the deleter gives it back.
  return std::shared_ptr<const void>(count_.get(), [count = count_](const void*) { count->fetch_sub(1); });
}

Transport::Transport(rt::Sender<SignalOut> signal, rt::Sender<TransportState> state, rt::Sender<IncomingFrame> frame,
                     std::shared_ptr<platform::PeerFactory> factory, LinkWatch watch)
    : signal_tx(std::move(signal)),
      state_tx(std::move(state)),
      frame_tx(std::move(frame)),
      watch(watch),
      factory_(std::move(factory)) {}

Transport::Created Transport::create(std::shared_ptr<platform::PeerFactory> factory, LinkWatch watch) {
  auto [signal_tx, signal_rx] = rt::unbounded_channel<SignalOut>();
  auto [state_tx, state_rx] = rt::unbounded_channel<TransportState>();
  auto [frame_tx, frame_rx] = rt::unbounded_channel<IncomingFrame>();
  if (!factory) factory = std::make_shared<LazyGstFactory>();
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Transport> transport(
      new Transport(std::move(signal_tx), std::move(state_tx), std::move(frame_tx), std::move(factory), watch));
  return Created{std::move(transport), Receivers{std::move(signal_rx), std::move(state_rx), std::move(frame_rx)}};
}

rt::Task<std::expected<void, TransportError>> open_match(Transport& transport, const VerifiedGrant& grant,
                                                         const std::vector<IceServerArg>& servers, bool relay_only) {
  using Error = std::unexpected<TransportError>;
  // grant and servers are not touched again after the wait for the link lock; only the transport
  // is.
  const std::string match_id = grant.match_id;
  const std::uint8_t local = grant.seat;
  if (!is_valid_match_id(match_id)) co_return Error({TransportErrorCode::match_id, {}});

  std::array<bool, 4> seen{};
  for (std::uint8_t seat : grant.peer_seats) {
    // The range test comes first because seat indexes the four entries of seen. With local seat 1,
    // peers 0, 2, 3 pass, while 0, 0 fails at the second entry.
    if (seat > 3 || seat == local || seen[seat]) {
      co_return Error({TransportErrorCode::seat_or_payload, {}});
    }
    seen[seat] = true;
  }
  std::vector<std::uint8_t> seats = grant.peer_seats;
  std::sort(seats.begin(), seats.end());

  auto config = build_ice_servers(servers, relay_only);
  if (!config) co_return Error(std::move(config.error()));

  auto guard = co_await transport.links_lock.lock();
  // The lock stays held from this test to the emplace, so two opens of one match cannot both find
  // it absent.
  if (transport.links.contains(match_id)) co_return Error({TransportErrorCode::already_open, {}});

  PeerMap peers;
  std::optional<TransportError> failure;
  for (std::uint8_t seat : seats) {
    auto peer = create_peer(transport, match_id, seat, *config);
    if (!peer) {
      failure = std::move(peer.error());
      break;
    }
    peers.emplace(seat, std::move(*peer));
  }
  if (!failure) {
    for (std::uint8_t seat : seats) {
      // With the same rule on both sides, one seat of each pair offers: local seat 1 with peers 0,
      // 2 and 3 opens 2 and 3, and leaves the offer between 0 and 1 to seat 0.
      if (seat <= local) continue;
      auto opened = co_await open_peer(peers.at(seat), transport);
      if (!opened) {
        failure = std::move(opened.error());
        break;
      }
    }
  }
  if (failure) {
    // These peers never reached the map, so no other operation can find them there and the lock
    // need not be held while they close.
    guard.unlock();
    // Nothing else will use these connections: they are closed rather than left to linger.
    for (std::uint8_t seat : seats) {
      // When create_peer failed, that seat and the ones after it have no entry in peers.
      if (auto it = peers.find(seat); it != peers.end()) co_await close_peer(it->second);
    }
    co_return Error(std::move(*failure));
  }

  MatchLink link;
  link.frames.match_id = match_id;
  link.frames.epoch = 1;
  link.frames.seq = 0;
  link.frames.seat = local;
  link.config = std::move(*config);
  link.peers = std::move(peers);
  link.seat = local;
  // Stored last, so a match is in the map only once its peers are made and its offers have gone
  // through.
  transport.links.emplace(match_id, std::move(link));
  co_return std::expected<void, TransportError>{};
}

// match_id is taken by value, so the coroutine owns it across the wait for the lock.
rt::Task<std::optional<MatchLink>> remove_match_link(Transport& transport, std::string match_id) {
  auto guard = co_await transport.links_lock.lock();
  auto it = transport.links.find(match_id);
  if (it == transport.links.end()) co_return std::nullopt;
  // Moved out before the erase, which destroys the map's entry.
  std::optional<MatchLink> link(std::move(it->second));
  transport.links.erase(it);
  mark_links_closed(*link);
  co_return link;
}

rt::Task<void> watch_links(Transport& transport, std::chrono::steady_clock::time_point now) {
  // The shared pointers keep the peers alive once the lock is released, so a link whose match is
  // removed meanwhile can still be looked at.
  std::vector<std::shared_ptr<PeerLink>> peers;
  {
    auto guard = co_await transport.links_lock.lock();
    for (const auto& [match_id, link] : transport.links) {
      for (const auto& [seat, peer] : link.peers) peers.push_back(peer);
    }
  }
  for (const auto& peer : peers) {
    auto look = watch_link(peer, transport.watch, now);
    co_await look;
  }
}

rt::Task<void> close_transport(Transport& transport) {
  LinkMap links;
  {
    auto guard = co_await transport.links_lock.lock();
    // The swap empties the shared map in one step, and the links are marked under the same hold of
    // the lock, before the first close is awaited.
    links.swap(transport.links);
    for (const auto& [match_id, link] : links) mark_links_closed(link);
  }
  for (auto& [match_id, link] : links) {
    for (auto& [seat, peer] : link.peers) {
      auto close = close_peer(peer);
      co_await close;
    }
  }
  links.clear();
  transport.signal_tx.close();
  transport.state_tx.close();
  transport.frame_tx.close();
}

}  // namespace veltrom::okey_transport
