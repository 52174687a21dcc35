#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/logging.hpp"

namespace veltrom::test {

// The process-wide logger of a test program, installed on first use, writing every event
// (filter "trace") to a file that tests read back. Standard output gets nothing.
//
//   auto mark = LogCapture::get().size();
//   ... code that logs ...
//   EXPECT_NE(LogCapture::get().since(mark).find("uncaught panic"), std::string::npos);
class LogCapture {
 public:
  static LogCapture& get();
  // The same, but writing what the application writes at its default filter, GLib's and
  // GStreamer's records routed in as the application routes them. A program uses one of the two.
  static LogCapture& at_default_filter();

  // Everything logged so far, and what was logged after `size()` returned `mark`.
  std::string text() const;
  std::size_t size() const { return text().size(); }
  std::string since(std::size_t mark) const;

 private:
  LogCapture(const core::LogFilter& filter, bool platform);
  std::filesystem::path dir_;
};

}  // namespace veltrom::test
