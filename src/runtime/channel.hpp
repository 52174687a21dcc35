#pragma once

// Channels between producers on any thread and one receiving task.
//
//   auto [tx, rx] = rt::unbounded_channel<Item>();     // try_send never refuses while rx lives
//   auto [tx, rx] = rt::bounded_channel<Item>(256);    // try_send refuses when 256 are waiting
//   tx.try_send(item);                                  // never waits; false when refused
//   while (auto item = co_await rx.recv()) { ... }      // nullopt once every sender is gone
//                                                       // and nothing is left
//
// Senders are copyable; the channel closes when the last copy is destroyed, or for every copy at
// once with `close()`. A send after the channel is closed or the receiver is gone is refused; the
// receiver still gets what was sent before.

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace veltrom::rt {

class Runtime;

namespace detail {

// What every channel shares, whatever its items: the lock, the one waiting receiver and the
// counts that say whether it is closed.
class ChannelCore {
 public:
  // Takes the waiting receiver (if any) under the lock; wake it after releasing the lock.
  struct Wake {
    std::coroutine_handle<> handle;
    Runtime* runtime = nullptr;
    void operator()() const;
  };

  std::mutex mu;
  std::size_t senders = 1;
  bool closed = false;  // by a sender's close(), whatever the count of senders
  bool receiver_alive = true;
  std::coroutine_handle<> waiter;
  Runtime* waiter_runtime = nullptr;

  Wake take_waiter() noexcept {
    Wake w{waiter, waiter_runtime};
    waiter = {};
    waiter_runtime = nullptr;
    return w;
  }
  void park(std::coroutine_handle<> h) noexcept;
  // No item will come any more.
  bool ended() const noexcept { return senders == 0 || closed; }
};

template <class T>
struct ChannelState : ChannelCore {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;  // 0: unbounded
  std::deque<T> items;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) noexcept : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Never waits. False when the receiver is gone or a bounded channel is full; the item is
  // then dropped.
  bool try_send(T item) {
    if (!state_) return false;
    typename detail::ChannelCore::Wake wake;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive || state_->closed) return false;
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(item));
      wake = state_->take_waiter();
    }
    wake();
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive || state_->closed;
  }

  // Closes the channel for every sender: further sends are refused; the receiver takes what is
  // waiting, then gets nullopt.
  void close() {
    if (!state_) return;
    typename detail::ChannelCore::Wake wake;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      wake = state_->take_waiter();
    }
    wake();
  }

 private:
  void release() noexcept {
    if (!state_) return;
    typename detail::ChannelCore::Wake wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) wake = state_->take_waiter();
    }
    wake();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  class RecvAwaiter {
   public:
    explicit RecvAwaiter(detail::ChannelState<T>& s) noexcept : s_(s) {}
    bool await_ready() {
      std::lock_guard lock(s_.mu);
      return !s_.items.empty() || s_.ended();
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(s_.mu);
      if (!s_.items.empty() || s_.ended()) return false;
      s_.park(h);
      return true;
    }
    std::optional<T> await_resume() {
      std::lock_guard lock(s_.mu);
      if (s_.items.empty()) return std::nullopt;
      std::optional<T> item(std::move(s_.items.front()));
      s_.items.pop_front();
      return item;
    }

   private:
    detail::ChannelState<T>& s_;
  };

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) noexcept : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, waiting for one; nullopt once the channel is closed (every sender gone, or
  // closed by one) and drained. One receive at a time.
  RecvAwaiter recv() noexcept { return RecvAwaiter(*state_); }

  // The next item if one is waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

 private:
  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      // A receiver destroyed while it waits (its task's frame destroyed with its runtime) is
      // woken by no later send or close.
      (void)state_->take_waiter();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

// capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace veltrom::rt
