#pragma once

#include <memory>

#include "platform/peer_connection.hpp"

namespace veltrom::test {

// One worker thread that runs posted work in order; stands in for a runtime strand where a test
// drives peer connections without the async runtime.
class SerialExecutor {
 public:
  SerialExecutor();
  // Runs what is queued, then stops; work posted afterwards is dropped.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  platform::SerialPost poster();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace veltrom::test
