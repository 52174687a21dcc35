#pragma once

// Opening a web address in the user's default browser.

#include <expected>
#include <memory>
#include <string>

namespace veltrom::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the URL, as one argument and never through a shell, to the desktop's default handler
  // for its scheme. The handler's failure as text otherwise.
  virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

// GIO's default handler for the URL's scheme (g_app_info_launch_default_for_uri).
std::shared_ptr<UrlOpener> make_desktop_url_opener();

}  // namespace veltrom::platform
