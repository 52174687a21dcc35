#pragma once

// An X server of the test's own (Xvfb, on a display number it picks itself) managed by openbox:
// a display with workspaces, as a person's desktop has, that no other test's windows share. Both
// are ended and waited for when the test is done with them.

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/desktop_process.hpp"

namespace veltrom::test {

class OpenboxDisplay {
 public:
  OpenboxDisplay();
  ~OpenboxDisplay();
  OpenboxDisplay(const OpenboxDisplay&) = delete;
  OpenboxDisplay& operator=(const OpenboxDisplay&) = delete;

  bool ok() const { return !name_.empty() && openbox_ > 0; }
  // The display's name, for DISPLAY.
  const std::string& name() const { return name_; }
  // A connection to the display's windows once openbox manages it with two workspaces or more;
  // none when it does not within the hang bound.
  std::unique_ptr<XWindows> windows_when_managed() const;

 private:
  pid_t xvfb_ = 0;
  pid_t openbox_ = 0;
  std::string name_;
};

}  // namespace veltrom::test
