#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrom::okey_transport {

// The nonces of the seat grants accepted by this process, each kept until its grant expires.
// One guard is created at start-up and shared by every open; nothing of it is stored on disk.
class NonceGuard {
 public:
  // Live nonces the guard holds at most; a further grant is refused until one of them expires.
  static constexpr std::size_t kCapacity = 4096;

  NonceGuard() = default;
  NonceGuard(const NonceGuard&) = delete;
  NonceGuard& operator=(const NonceGuard&) = delete;

  // Under the guard's lock, as one step: forgets the nonces whose expiry lies before `now`,
  // then refuses when kCapacity or more nonces remain or `nonce` is among them, and otherwise
  // records `nonce` until `expires_at`. True when the nonce was accepted (all in whole seconds
  // since 1970).
  bool check(std::string_view nonce, std::uint64_t expires_at, std::uint64_t now);

  // Number of nonces held, expired ones included until the next check prunes them.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> nonces_;
};

}  // namespace veltrom::okey_transport
