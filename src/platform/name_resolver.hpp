#pragma once

// GLib's default resolver for the process, looking host names up with c-ares: without a blocked
// thread per lookup, each lookup on its own, a lookup that nobody waits for any more ended at once.
//
// The ICE agent looks the STUN and TURN servers' host names up through GLib's default resolver,
// and takes the answer on its own main context. A connection's close ends that context's loop:
// before it does, the connection has the resolver answer the lookups still pending there (as
// cancelled), so none is left holding the context.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace veltrom::platform {

// What a lookup made from a watched context tells of a name that did not resolve: the name and
// why (the resolver's own words). A lookup that was cancelled tells nothing.
using NameLeftOut = std::function<void(const std::string& name, const std::string& why)>;

class NameLookups {
 public:
  // Installs the resolver as GLib's default, once per process; the resolver that was the default
  // before keeps answering what this one does not (lookups by address, service and record).
  static NameLookups& installed();

  // For tests: the name servers ("address:port", an IPv6 address in brackets) that names are
  // asked of from now on, in place of the system's; none: the system's again.
  virtual void use_name_servers(std::vector<std::string> servers) = 0;

  // Tells `left_out` of each name that a lookup made from `context` could not resolve, from the
  // resolver's thread, until end_lookups.
  virtual void watch(GMainContext* context, NameLeftOut left_out) = 0;

  // The ICE agent of `context` has begun to gather: from now on, a lookup of the watched context
  // that finds nothing is answered as found with no usable address (the agent leaves the server
  // out and can still end its gathering, which it does not after a failed lookup); before, with
  // its error.
  virtual void gathering_started(GMainContext* context) = 0;

  // Answers the lookups pending from `context` as cancelled (one started from it meanwhile is
  // answered so at once), stops telling its names, and waits, at most `grace`, until the
  // context's loop has taken every answer of a lookup made from it; then forgets the context.
  // False: some were not taken.
  virtual bool end_lookups(GMainContext* context, std::chrono::milliseconds grace) = 0;

  // For tests: how many name server queries are under way (each asks for one name, for every
  // lookup waiting for it).
  virtual int queries_under_way() = 0;

 protected:
  NameLookups() = default;
  ~NameLookups() = default;
};

}  // namespace veltrom::platform
