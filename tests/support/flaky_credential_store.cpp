#include "support/flaky_credential_store.hpp"

namespace veltrom::test {

void FlakyCredentialStore::fail_next(Op op, std::size_t times, std::string description) {
  std::lock_guard lock(mutex_);
  auto& p = plans_[op];
  p.remaining = times;
  p.always = false;
  p.description = std::move(description);
}

void FlakyCredentialStore::fail_always(Op op, std::string description) {
  std::lock_guard lock(mutex_);
  auto& p = plans_[op];
  p.always = true;
  p.description = std::move(description);
}

void FlakyCredentialStore::heal() {
  std::lock_guard lock(mutex_);
  for (auto& [op, p] : plans_) {
    p.remaining = 0;
    p.always = false;
  }
}

void FlakyCredentialStore::before(Op op, std::function<void()> step) {
  std::lock_guard lock(mutex_);
  plans_[op].before = std::move(step);
}

std::size_t FlakyCredentialStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = plans_.find(op);
  return it == plans_.end() ? 0 : it->second.calls;
}

std::optional<std::string> FlakyCredentialStore::peek(std::string_view user, std::string_view service) {
  auto r = MemoryCredentialStore::read(service, user);
  return r ? *r : std::nullopt;
}

std::optional<platform::CredentialError> FlakyCredentialStore::count_and_check(Op op) {
  std::function<void()> step;
  {
    std::lock_guard lock(mutex_);
    step = plans_[op].before;
  }
  if (step) step();
  std::lock_guard lock(mutex_);
  auto& p = plans_[op];
  ++p.calls;
  if (p.always || p.remaining > 0) {
    if (!p.always) --p.remaining;
    return platform::CredentialError{platform::CredentialError::Kind::Failure, p.description};
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, platform::CredentialError> FlakyCredentialStore::read(
    std::string_view service, std::string_view user) {
  if (auto e = count_and_check(Op::get)) return std::unexpected(*e);
  return MemoryCredentialStore::read(service, user);
}

std::expected<void, platform::CredentialError> FlakyCredentialStore::write(std::string_view service,
                                                                           std::string_view user,
                                                                           std::string_view secret) {
  if (auto e = count_and_check(Op::set)) return std::unexpected(*e);
  return MemoryCredentialStore::write(service, user, secret);
}

std::expected<bool, platform::CredentialError> FlakyCredentialStore::erase(std::string_view service,
                                                                           std::string_view user) {
  if (auto e = count_and_check(Op::remove)) return std::unexpected(*e);
  return MemoryCredentialStore::erase(service, user);
}

}  // namespace veltrom::test
