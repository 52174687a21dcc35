#pragma once

// A mark on the peer transport's signal and state channels, and what a match told after it: how a
// test shows that nothing of a match was queued for the page past a moment.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "okey_transport/transport.hpp"
#include "runtime/channel.hpp"

namespace veltrom::test {

inline const std::string kTransportMark = "mark";

// Queues a mark on both channels: what is queued after it came later.
inline void mark_transport(rt::Sender<okey_transport::SignalOut> signals,
                           rt::Sender<okey_transport::TransportState> states) {
  signals.try_send(okey_transport::SignalOut{.match_id = kTransportMark});
  states.try_send(okey_transport::TransportState{.match_id = kTransportMark});
}

// What one channel queued for `match` after its last mark, as `name` tells each item, taking
// everything queued.
template <class T, class Name>
std::vector<std::string> queued_after_mark(rt::Receiver<T>& rx, const std::string& match, Name name) {
  std::vector<std::string> told;
  bool marked = false;
  while (auto item = rx.try_recv()) {
    if (item->match_id == kTransportMark) {
      marked = true;
      told.clear();
    } else if (item->match_id == match) {
      told.push_back(name(*item));
    }
  }
  EXPECT_TRUE(marked);
  return told;
}

// The signals ("signal <kind> to <seat>") and states ("state <text> of <seat>") of `match` queued
// after the last mark.
inline std::vector<std::string> told_after_mark(rt::Receiver<okey_transport::SignalOut>& signals,
                                                rt::Receiver<okey_transport::TransportState>& states,
                                                const std::string& match) {
  std::vector<std::string> told = queued_after_mark(signals, match, [](const okey_transport::SignalOut& s) {
    return std::string("signal ") + okey_transport::signal_kind_name(s.kind) + " to " + std::to_string(s.to_seat);
  });
  const std::vector<std::string> texts = queued_after_mark(states, match, [](const okey_transport::TransportState& s) {
    return "state " + std::string(s.state) + " of " + std::to_string(s.seat);
  });
  told.insert(told.end(), texts.begin(), texts.end());
  return told;
}

}  // namespace veltrom::test
