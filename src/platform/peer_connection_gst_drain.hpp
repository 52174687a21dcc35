#pragma once

// What is left on the main context of a closed connection's ICE agent.
//
// libnice defers its lookups of the STUN and TURN servers to sources on the agent's context, and
// each lookup's answer comes back as a source there; the lookup's task holds the context until its
// answer has been dispatched. GStreamer's ICE transport stops the loop of that context before it
// lets the agent go: an answer still queued then (a lookup that the agent's busy thread started
// late, or one that the close ended) is never dispatched, and its task holds the context, with its
// wake-up descriptor, for good. Once the agent is gone, what is left there finds no agent (libnice
// holds it weakly) and only lets its task go: the drainer dispatches it, on a thread of its own,
// so that the close does not wait for it.

#include <glib-object.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace veltrom::platform::gst {

class IceContextDrainer {
 public:
  // Each context handed over is drained for `bound` at most; one whose agent is still held
  // elsewhere, or whose answers do not come, by then is let go as it is, its lookups by name
  // ended (and logged).
  explicit IceContextDrainer(std::chrono::milliseconds bound);
  // Waits until what was handed over is drained (each context within its bound).
  ~IceContextDrainer();

  IceContextDrainer(const IceContextDrainer&) = delete;
  IceContextDrainer& operator=(const IceContextDrainer&) = delete;

  // Takes over `context` (the caller's reference) once the connection's pipeline is let go. It is
  // dispatched once `agent` (held weakly here; null: gone) is gone and nobody runs it, until
  // nothing is queued there and no lookup made from it is left (`by_name`: the lookups by name of
  // NameLookups, which are ended here once the agent is gone); then the reference is let go.
  // Returns at once. The drainer's thread runs while something handed over is left.
  void hand_over(GMainContext* context, GObject* agent, bool by_name);

 private:
  struct Left;
  struct State;
  enum class Drained : std::uint8_t;

  static Drained drain(Left& left);
  static void run(State& state);

  // Shared with the thread, which is not joined: a process that ends without letting the drainer
  // go (exit) leaves no thread unjoined.
  std::shared_ptr<State> state_;
};

}  // namespace veltrom::platform::gst
