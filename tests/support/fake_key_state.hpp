#pragma once

// A keyboard for tests of push-to-talk: the test says which keys are down; every reading and
// every question is recorded.

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "platform/key_state.hpp"

namespace veltrom::test {

class FakeKeyState final : public platform::KeyState {
 public:
  void press(std::uint8_t vk) {
    std::lock_guard lock(mu_);
    pending_.insert(vk);
  }
  void release(std::uint8_t vk) {
    std::lock_guard lock(mu_);
    pending_.erase(vk);
  }

  // A reading takes the keys pressed so far.
  void sample() override {
    std::lock_guard lock(mu_);
    down_ = pending_;
    ++samples;
  }
  bool is_down(std::uint8_t vk) const override {
    asked.push_back(vk);
    return down_.contains(vk);
  }

  int samples = 0;
  mutable std::vector<std::uint8_t> asked;

 private:
  std::mutex mu_;
  std::set<std::uint8_t> pending_;
  std::set<std::uint8_t> down_;
};

}  // namespace veltrom::test
