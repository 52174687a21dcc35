/*
 * Keeps the records of shared name lookups and starts none itself. An asker is filed under the
 * lookup of its key, waiting lookups become running as places free up, and an answer removes the
 * lookup and returns its askers. The maps and the waiting list change together, which the
 * unchecked lookups_.at calls rely on. A leave or an answer can free a place, so the caller then
 * takes startable lookups again.
 */
#include "platform/lookup_queue.hpp"

#include <algorithm>

namespace veltrom::platform {

LookupQueue::LookupQueue(std::size_t running_bound, std::size_t detached_bound)
    : running_bound_(running_bound), detached_bound_(detached_bound) {}

void LookupQueue::ask(Asker asker, const Key& key) {
  Query query = 0;
  if (const auto it = by_key_.find(key); it != by_key_.end()) {
    query = it->second;
    Lookup& lookup = lookups_.at(query);
    // Rejoining does not check the bound: with a bound of 2 and 2 running, running_ becomes 3, and
    // nothing waiting starts until two places are given up.
    if (lookup.state == State::detached) {
      lookup.state = State::running;
      --detached_;
      ++running_;
    }
    lookup.askers.push_back(asker);
  } else {
    query = next_++;
    lookups_.emplace(query, Lookup{.key = key, .state = State::waiting, .askers = {asker}});
    by_key_.emplace(key, query);
    waiting_.push_back(query);
  }
  asker_of_[asker] = query;
}

bool LookupQueue::leave(Asker asker) {
  const auto at = asker_of_.find(asker);
  if (at == asker_of_.end()) return false;
  const Query query = at->second;
  asker_of_.erase(at);
  Lookup& lookup = lookups_.at(query);
  std::erase(lookup.askers, asker);
  if (!lookup.askers.empty()) return true;
  if (lookup.state == State::waiting) {
    std::erase(waiting_, query);
    // The key is read through a reference into lookups_, so that entry goes last.
    by_key_.erase(lookup.key);
    lookups_.erase(query);
  } else {
    set_apart_what_fits();
  }
  return true;
}

bool LookupQueue::startable() const { return running_ < running_bound_ && !waiting_.empty(); }

std::vector<LookupQueue::Start> LookupQueue::take_startable() {
  std::vector<Start> starts;
  while (startable()) {
    const Query query = waiting_.front();
    waiting_.pop_front();
    Lookup& lookup = lookups_.at(query);
    lookup.state = State::running;
    ++running_;
    starts.push_back({query, lookup.key});
  }
  return starts;
}

std::vector<LookupQueue::Asker> LookupQueue::answered(Query query) {
  const auto it = lookups_.find(query);
  if (it == lookups_.end()) return {};
  Lookup lookup = std::move(it->second);
  lookups_.erase(it);
  by_key_.erase(lookup.key);
  if (lookup.state == State::running) --running_;
  if (lookup.state == State::detached) --detached_;
  if (lookup.state == State::waiting) std::erase(waiting_, query);
  for (const Asker asker : lookup.askers) asker_of_.erase(asker);
  // An answered detached lookup leaves room to set apart an abandoned running one, which frees its
  // place.
  set_apart_what_fits();
  return std::move(lookup.askers);
}

// Lookups under way that nobody waits for are set apart while there is room, the oldest first.
void LookupQueue::set_apart_what_fits() {
  // Query numbers only grow, so map order is order of asking.
  for (auto& [query, lookup] : lookups_) {
    if (detached_ >= detached_bound_) return;
    if (lookup.state != State::running || !lookup.askers.empty()) continue;
    lookup.state = State::detached;
    --running_;
    ++detached_;
  }
}

}  // namespace veltrom::platform
