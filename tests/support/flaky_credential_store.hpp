#pragma once

// An in-memory credential store whose next operations can be made to fail, for the logic around
// the credential store (retries, error texts, "failures are ignored").
//
//   auto store = std::make_shared<veltrom::test::FlakyCredentialStore>();
//   store->fail_next(Op::set, 2, "Platform secure storage failure: disk full");
//   store->fail_always(Op::get, "Couldn't access platform secure storage: no bus");
//   store->calls(Op::set)   // how many set calls were made, failed ones included
//   store->peek("refresh_token_v1")  // the secret under the app's service name, without counting
//   store->before(Op::get, [&] { ... });  // a step of the test run as each read starts

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace veltrom::test {

class FlakyCredentialStore : public platform::MemoryCredentialStore {
 public:
  enum class Op { get, set, remove };

  void fail_next(Op op, std::size_t times, std::string description);
  void fail_always(Op op, std::string description);
  void heal();
  // Runs `step` at the start of every later `op` call (none: stops), outside the store's lock, so
  // that the step may use the store itself.
  void before(Op op, std::function<void()> step);
  std::size_t calls(Op op) const;
  std::optional<std::string> peek(std::string_view user, std::string_view service = "tr.veltrom.desktop.kesto");

 protected:
  std::expected<std::optional<std::string>, platform::CredentialError> read(std::string_view service,
                                                                            std::string_view user) override;
  std::expected<void, platform::CredentialError> write(std::string_view service, std::string_view user,
                                                       std::string_view secret) override;
  std::expected<bool, platform::CredentialError> erase(std::string_view service, std::string_view user) override;

 private:
  struct Plan {
    std::size_t remaining = 0;
    bool always = false;
    std::string description;
    std::size_t calls = 0;
    std::function<void()> before;
  };
  std::optional<platform::CredentialError> count_and_check(Op op);

  mutable std::mutex mutex_;
  std::map<Op, Plan> plans_;
};

}  // namespace veltrom::test
