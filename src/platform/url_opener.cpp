/*
 * Opens a URL through GIO and turns a failure's GError into the returned text.
 */
#include "platform/url_opener.hpp"

#include <gio/gio.h>

namespace veltrom::platform {

namespace {

class GioUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    // Copied before g_error_free releases the message; the fixed text stands in when GIO sets no
    // error.
    std::string text = error != nullptr && error->message != nullptr ? error->message : "no handler";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(text));
  }
};

}  // namespace

std::shared_ptr<UrlOpener> make_desktop_url_opener() { return std::make_shared<GioUrlOpener>(); }

}  // namespace veltrom::platform
