#include "app/plugins.hpp"

#include <atomic>
#include <exception>

#include "config/access.hpp"
#include "core/logging.hpp"
#include "json/write.hpp"

namespace veltrom::app {

namespace {

constexpr std::string_view kUnsupported[] = {
    // Menus are not offered.
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // Notification channels, pending and active lists, actions and their listeners belong to
    // mobile systems.
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|list_channels",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|remove_listener",
    "plugin:notification|show",
    // Template icons and the left-click menu of other systems' trays; tray menus.
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    // Android activities and iOS scenes.
    "plugin:window|activity_name",
    "plugin:window|scene_identifier",
};

std::string fault_text(const std::exception_ptr& error) {
  core::log_panic(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

void PluginRegistry::add(std::string command, PluginHandler handler) {
  handlers_[std::move(command)] = std::move(handler);
}

const PluginHandler* PluginRegistry::find(std::string_view command) const {
  auto it = handlers_.find(command);
  return it == handlers_.end() ? nullptr : &it->second;
}

dispatch::Answer run_plugin(const PluginHandler& handler, std::string_view command, std::string_view window,
                            const dispatch::Payload& payload) {
  try {
    dispatch::Args args(command, payload);
    auto result = handler(PluginInvocation{command, window, args});
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(*result).text();
  } catch (const dispatch::ArgumentError& e) {
    return std::unexpected(e.text);
  } catch (...) {
    return std::unexpected(fault_text(std::current_exception()));
  }
}

dispatch::Answer route_plugin_call(const PluginRegistry& plugins, std::string_view command, std::string_view window,
                                   const dispatch::Payload& payload) {
  if (!config::plugin_command_allowed(command, window)) return std::unexpected(config::acl_refusal_text(command));
  const PluginHandler* handler = plugins.find(command);
  if (handler == nullptr) return std::unexpected("Command " + std::string(command) + " not found");
  return run_plugin(*handler, command, window, payload);
}

std::string unsupported_text(std::string_view command) {
  return "not supported on this platform: " + std::string(command);
}

std::span<const std::string_view> unsupported_plugin_commands() { return kUnsupported; }

void add_event_plugin(PluginRegistry& plugins, dispatch::PageEmitter& events) {
  auto next_id = std::make_shared<std::atomic<long long>>(0);
  plugins.add("plugin:event|listen", [next_id](const PluginInvocation& call) -> PluginResult {
    (void)call.args.string("event");
    return json::Value(static_cast<std::int64_t>(++*next_id));
  });
  plugins.add("plugin:event|unlisten", [](const PluginInvocation& call) -> PluginResult {
    (void)call.args.string("event");
    (void)call.args.read("eventId",
                         [](const json::Value& v) { return json::read_signed(v, INT32_MIN, INT32_MAX, "i32"); });
    return json::Value(nullptr);
  });
  plugins.add("plugin:event|emit", [&events](const PluginInvocation& call) -> PluginResult {
    std::string event = call.args.string("event");
    const json::Value* payload = call.args.find_optional("payload");
    events.emit(event, payload ? json::to_compact(*payload) : "null");
    return json::Value(nullptr);
  });
  plugins.add("plugin:event|emit_to", [&events](const PluginInvocation& call) -> PluginResult {
    std::string event = call.args.string("event");
    const json::Value& target = call.args.require("target");
    std::string label;
    if (target.is_string()) {
      label = target.as_string();
    } else if (const json::Value* l = target.is_object() ? target.find("label") : nullptr; l && l->is_string()) {
      label = l->as_string();
    } else {
      call.args.fail("target", "expected a window label");
    }
    const json::Value* payload = call.args.find_optional("payload");
    events.emit_to(label, event, payload ? json::to_compact(*payload) : "null");
    return json::Value(nullptr);
  });
}

}  // namespace veltrom::app
