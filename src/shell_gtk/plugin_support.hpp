#pragma once

// Shared by the plugin sources of the desktop shell. Include only from src/shell_gtk.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "dispatch/command_table.hpp"
#include "json/value.hpp"
#include "shell_gtk/desktop_plugins.hpp"
#include "shell_gtk/shell_internal.hpp"

namespace veltrom::shell_gtk {

using PluginInvocation = dispatch::Invocation;
// A plugin's result, or the text its call is rejected with as it stands.
using PluginResult = std::expected<dispatch::JsonText, std::string>;

// A plugin command of the shell: runs on the main thread and answers at once.
using ShellPlugin = std::function<PluginResult(GtkShell& shell, const PluginInvocation& call)>;

// Adds `plugin` to the command table under `name`, with the argument keys it reads.
void add_shell_plugin(dispatch::CommandTable& table, GtkShell& shell, std::string_view name, std::string_view keys,
                      ShellPlugin plugin);

// An image held for the page: RGBA pixels, 4 bytes a pixel, rows without padding.
struct Image {
  std::string rgba;
  int width = 0, height = 0;
};

// A tray icon held for the page, by the id the shell knows it under.
struct TrayRef {
  std::string id;
};

using Resource = std::variant<Image, TrayRef>;

// Resources the pages hold, by resource id. Main thread only.
class Resources {
 public:
  std::uint32_t add(Resource r) {
    std::uint32_t rid = ++next_;
    items_.emplace(rid, std::move(r));
    return rid;
  }
  Resource* find(std::uint32_t rid) {
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : &it->second;
  }
  bool close(std::uint32_t rid) { return items_.erase(rid) > 0; }

 private:
  std::uint32_t next_ = 0;
  std::map<std::uint32_t, Resource> items_;
};

// The resource id under the argument key.
std::uint32_t rid_arg(const dispatch::Args& args, std::string_view key);

// PNG bytes of an image.
std::expected<std::string, std::string> encode_png(const Image& image);
// An image from encoded bytes (PNG, JPEG, ICO and whatever else the image loaders read).
std::expected<Image, std::string> decode_image(std::string_view bytes);

void add_window_plugins(dispatch::CommandTable& table, GtkShell& shell);
void add_window_creation_plugins(dispatch::CommandTable& table, GtkShell& shell);
void add_notification_plugin(dispatch::CommandTable& table, GtkShell& shell, const std::string& app_name);
void add_global_shortcut_plugin(dispatch::CommandTable& table, GtkShell& shell);
void add_image_tray_plugins(dispatch::CommandTable& table, GtkShell& shell,
                            const std::shared_ptr<Resources>& resources);

}  // namespace veltrom::shell_gtk
