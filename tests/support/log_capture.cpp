#include "support/log_capture.hpp"

#include <fcntl.h>

#include <memory>
#include <stdexcept>

#include "core/logging.hpp"
#include "platform/log_bridge.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {

LogCapture& LogCapture::get() {
  static LogCapture capture(*core::LogFilter::parse("trace"), false);
  return capture;
}

LogCapture& LogCapture::at_default_filter() {
  static LogCapture capture(core::LogFilter::defaults(), true);
  return capture;
}

LogCapture::LogCapture(const core::LogFilter& filter, bool platform) {
  static TempDir dir;  // lives until the program ends
  dir_ = dir.path();
  core::LogSetup setup;
  setup.filter = filter;
  setup.folder = dir_.string();
  setup.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!core::install_logger(std::make_shared<core::Logger>(std::move(setup)))) {
    throw std::logic_error("a logger was installed before LogCapture");
  }
  if (platform) platform::route_platform_logs(filter);
}

std::string LogCapture::text() const { return read_file(dir_ / std::string(core::kLogFileName)); }

std::string LogCapture::since(std::size_t mark) const {
  std::string all = text();
  return mark < all.size() ? all.substr(mark) : std::string();
}

}  // namespace veltrom::test
