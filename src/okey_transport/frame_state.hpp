#pragma once

// The frame counters of one match link: what sealing and opening envelope frames read and
// change. Only the link's owner touches them, under the transport's link lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace veltrom::okey_transport {

// What this side has accepted from one sending seat of a link; kept for the life of the link.
struct SenderState {
  std::optional<std::uint64_t> last_seq;  // seq of the last accepted frame
  std::deque<std::string> recent_ids;     // msgIds of accepted frames, oldest first, at most 256

  bool operator==(const SenderState&) const = default;
};

struct FrameState {
  std::string match_id;
  std::map<std::uint8_t, SenderState> senders;  // made at a seat's first frame
  std::uint64_t epoch = 1;                      // the link epoch; nothing changes it
  std::uint64_t seq = 0;                        // seq of the last frame sealed on this link
  std::uint8_t seat = 0;                        // the local seat, "from" of every sealed frame

  bool operator==(const FrameState&) const = default;
};

}  // namespace veltrom::okey_transport
