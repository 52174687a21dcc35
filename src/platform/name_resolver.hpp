#pragma once

// Lookups of host names that a link's close can end, and that closed links cannot hold.
//
// The ICE agent of a link looks the STUN and TURN servers' host names up through GLib's default
// resolver and takes the answers on its own main context. A link's close ends that context's loop:
// an answer still to come would hold the context (and its wake-up file) for good. The resolver
// installed here passes lookups on to the resolver that was GLib's default before it (GLib's own,
// which asks the C library: the hosts file, the name service switch, resolv.conf with its
// options), so that a name is found as the machine finds it, within the machine's time-outs. Of
// its own it
// - lets a close answer the lookups by name still pending from a context (as cancelled) at once;
// - looks a name up once at a time for each set of flags, however many links and servers ask for
//   it: those asking meanwhile share the answer;
// - passes on at most kLookupsPassedOn lookups that someone still waits for at once, the others
//   waiting in order of asking (GLib 2.74, Debian 12's, runs each in one of GIO's shared worker
//   threads, which the rest of the process needs too; from GLib 2.78 on, in a pool of the
//   resolver's own); one whose every asker closed or cancelled before it was passed on is never
//   passed on;
// - lets a lookup whose every asker left while it was under way go on apart from that bound (the
//   C library's lookup cannot be stopped: it ends when the name server answers or its time-out
//   passes, and its answer is dropped), at most kLookupsSetApart at once; beyond those it keeps
//   its place in the bound until one of them is over.
// So of the lookups of closed links, a lookup waits only for those passed on before it was asked:
// within the machine's own time-out of its asking, whatever links were closed before
// (LookupQueue).

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace veltrom::platform {

// At most this many lookups by name that someone waits for are with GLib's resolver at once.
inline constexpr std::size_t kLookupsPassedOn = 4;
// At most this many more that nobody waits for any more.
inline constexpr std::size_t kLookupsSetApart = 4;

// Makes GLib's default resolver, for the whole process, one that passes every lookup on to the
// resolver that was the default before, in the order above, and lets a close end the lookups by
// name pending from a main context (NameLookups). Called once where the program starts, before any
// other thread looks a name up; a second call does nothing.
void install_resolver_ending_lookups_on_close();

// What a lookup by name made from a watched context found: the name as looked up (its ASCII
// form), and why it did not resolve (the resolver's own words); none: it resolved. A lookup that
// was cancelled tells nothing.
using NameAnswered = std::function<void(const std::string& name, const std::optional<std::string>& error)>;

// Whether this thread is handing a caller (the ICE agent) the answer of a lookup by name that
// failed and whose failure was told to the watcher of the caller's context, which logs it in its
// own words: what the caller warns of meanwhile is that same failure.
bool answering_told_failure();

class NameLookups {
 public:
  // The resolver that install_resolver_ending_lookups_on_close made GLib's default; null when the
  // program did not install it.
  static NameLookups* installed();

  // Tells `answered` of each lookup by name made from `context` once the resolver has its answer,
  // before the answer is handed to the context, from a thread of the resolver's and outside its
  // locks; until end_lookups. The context is held meanwhile.
  virtual void watch(GMainContext* context, NameAnswered answered) = 0;

  // How many lookups by name made from `context` have no answer yet.
  virtual int pending(GMainContext* context) = 0;

  // Answers the lookups by name pending from `context` as cancelled (one started from it until
  // this returns is answered so at once) and stops telling its answers: once it returns, nothing
  // more is told of the context, and `answered` is let go. Then waits, at most `grace`, until the
  // context's loop has taken every answer of a lookup made from it. False: some were not taken
  // within `grace` (they are still on the context).
  virtual bool end_lookups(GMainContext* context, std::chrono::milliseconds grace) = 0;

  // How many lookups by name asked of the resolver, from any context, have no answer yet.
  virtual int lookups_under_way() = 0;

  // How many lookups are with the wrapped resolver now (each in a worker thread of GLib's), whether
  // or not anyone still waits for them: at most kLookupsPassedOn + kLookupsSetApart.
  virtual int lookups_passed_on() = 0;

 protected:
  NameLookups() = default;
  ~NameLookups() = default;
};

}  // namespace veltrom::platform
