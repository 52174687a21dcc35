/*
 * Pruning, capacity test and insertion share one mutex hold, so at most one of two concurrent
 * calls with the same unexpired nonce succeeds.
 */
#include "okey_transport/nonce_guard.hpp"

namespace veltrom::okey_transport {

bool NonceGuard::check(std::string_view nonce, std::uint64_t expires_at, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  // Strictly less: at `now` 100, expiry 99 goes and 100 stays.
  std::erase_if(nonces_, [now](const auto& entry) { return entry.second < now; });
  if (nonces_.size() >= kCapacity) return false;
  // A duplicate keeps its first expiry; try_emplace changes nothing then.
  auto [it, inserted] = nonces_.try_emplace(std::string(nonce), expires_at);
  return inserted;
}

std::size_t NonceGuard::size() const {
  std::lock_guard lock(mutex_);
  return nonces_.size();
}

}  // namespace veltrom::okey_transport
