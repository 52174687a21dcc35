#pragma once

// Lookups of host names that a link's close can end.
//
// The ICE agent of a link looks the STUN and TURN servers' host names up through GLib's default
// resolver and takes the answers on its own main context. A link's close ends that context's loop:
// an answer still to come would hold the context (and its wake-up file) for good. The resolver
// installed here passes every lookup on to the resolver that was GLib's default before it (GLib's
// own, which asks the C library: the hosts file, the name service switch, resolv.conf with its
// options), so that a name is found as the machine finds it, within the machine's time-outs; of
// its own it only lets a close answer the lookups by name still pending from a context (as
// cancelled) at once. The C library's lookup itself goes on in GLib's worker thread until the
// name server answers or its time-out passes, and its answer is then dropped.

#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace veltrom::platform {

// Makes GLib's default resolver, for the whole process, one that passes every lookup on to the
// resolver that was the default before and lets a close end the lookups by name pending from a
// main context (NameLookups). Called once where the program starts, before any other thread looks
// a name up; a second call does nothing.
void install_resolver_ending_lookups_on_close();

// What a lookup by name made from a watched context found: the name as looked up, and why it did
// not resolve (the resolver's own words); none: it resolved. A lookup that was cancelled tells
// nothing.
using NameAnswered = std::function<void(const std::string& name, const std::optional<std::string>& error)>;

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

  // Answers the lookups by name pending from `context` as cancelled (one started from it
  // meanwhile is answered so at once), stops telling its answers, and waits, at most `grace`,
  // until the context's loop has taken every answer of a lookup made from it; then lets the
  // context go. False: some were not taken.
  virtual bool end_lookups(GMainContext* context, std::chrono::milliseconds grace) = 0;

  // For tests: how many lookups by name were passed on and are not answered yet.
  virtual int lookups_under_way() = 0;

 protected:
  NameLookups() = default;
  ~NameLookups() = default;
};

}  // namespace veltrom::platform
