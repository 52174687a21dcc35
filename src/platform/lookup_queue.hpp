#pragma once

// The order in which the process's lookups by name are passed on to the resolver that does them
// (GLib's, whose every lookup takes a worker thread until the C library returns, at the name
// server's time-out when it never answers: with GLib 2.74, Debian 12's, one of GIO's worker
// threads, which the whole process shares; from GLib 2.78 on, one of the resolver's own pool).
//
// A name is looked up once at a time for each set of flags, however many ask for it: those asking
// meanwhile share its answer. At most `running_bound` lookups that someone still waits for are
// passed on at once; the others wait in order of asking. A lookup whose every asker left (closed
// or cancelled) before it was passed on is never passed on. One whose every asker left while it
// was under way goes on until the C library returns (it cannot be stopped), but no longer holds a
// place of the bound: it is set apart, at most `detached_bound` of them at once, so that the worker
// threads are never taken by lookups nobody waits for. Beyond that number it keeps its place until one set
// apart is over. So of the lookups nobody waits for, a new lookup waits only for those passed on
// before it was asked: within the machine's own time-out of its asking, whatever was closed
// before.
//
// Not thread-safe: its owner holds a lock of its own around every call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace veltrom::platform {

class LookupQueue {
 public:
  using Asker = std::uint64_t;  // one lookup asked of the process's resolver
  using Query = std::uint64_t;  // one lookup passed on (or to be), shared by its askers

  struct Key {
    std::string name;
    int flags = 0;
    auto operator<=>(const Key&) const = default;
  };

  struct Start {
    Query query;
    Key key;
  };

  LookupQueue(std::size_t running_bound, std::size_t detached_bound);

  // `asker` asks for `key`: it joins the lookup of the same key waiting or under way (one set
  // apart included, which then holds a place of the bound again), or a new one waits.
  void ask(Asker asker, const Key& key);

  // `asker` waits no more (its lookup was cancelled or its context closed). False: it was not
  // waiting.
  bool leave(Asker asker);

  // Whether take_startable would give any.
  bool startable() const;

  // The lookups to pass on now, oldest first; from now they are under way.
  std::vector<Start> take_startable();

  // The answer of `query` came: its askers (none when they all left), which wait no more.
  std::vector<Asker> answered(Query query);

  // How many askers wait for an answer.
  std::size_t askers() const { return asker_of_.size(); }
  // How many lookups are under way (passed on and not answered), set apart or not.
  std::size_t passed_on() const { return running_ + detached_; }
  // How many of those are set apart (no asker waits for them).
  std::size_t detached() const { return detached_; }
  // How many lookups wait to be passed on.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  enum class State : std::uint8_t { waiting, running, detached };
  struct Lookup {
    Key key;
    State state = State::waiting;
    std::vector<Asker> askers;
  };

  void set_apart_what_fits();

  std::size_t running_bound_;
  std::size_t detached_bound_;
  std::map<Query, Lookup> lookups_;
  std::map<Key, Query> by_key_;
  std::map<Asker, Query> asker_of_;
  std::deque<Query> waiting_;  // in order of asking
  std::size_t running_ = 0;    // under way and holding a place of the bound
  std::size_t detached_ = 0;   // under way and set apart
  Query next_ = 1;
};

}  // namespace veltrom::platform
