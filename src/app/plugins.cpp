/*
 * Registers the event and updater commands and holds the list of commands answered as unsupported.
 * Event handlers check the event name, turn the payload into JSON text and pass both to the
 * invocation's event interface. Updater handlers are coroutines that run the shared updater's work
 * through rt::blocking and wait for it, turning its error text into a command error. The handlers
 * share that one updater, each holding a reference that keeps it alive.
 */
#include "app/plugins.hpp"

#include <cstdint>

#include "app/updater.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"

namespace veltrom::app {

namespace {

using dispatch::CommandResult;
using dispatch::Invocation;

// The entries are string literals: they last as long as the program, and each ends in a NUL, which
// the registration loop needs because it passes data() on without a length.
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

// Event names are kept to letters, digits and - / : _ so they read the same everywhere.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Plain ASCII ranges keep the answer independent of the locale. "chat/new-message" passes;
    // "new message" and names with accented letters do not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The type is tested before the text is read, so a number or an object is refused with the same
// message as a bad name.
std::string event_arg(const Invocation& call) {
  return call.args.read("event", [](const json::Value& v) -> std::expected<std::string, std::string> {
    if (!v.is_string() || !valid_event_name(v.as_string())) {
      return std::unexpected(std::string("event names may hold only letters, digits and - / : _"));
    }
    return v.as_string();
  });
}

// The result is JSON text, not the bare value: a string payload hi travels with its quotes. A
// missing payload becomes the JSON null, so there is valid JSON to send either way.
std::string payload_arg(const Invocation& call) {
  const json::Value* payload = call.args.find_optional("payload");
  return payload ? json::to_compact(*payload) : std::string("null");
}

}  // namespace

// The event plugin: subscriptions of the calling window's page, and events from one page to the
// others, through the host's page emitter.
void register_event_plugin(dispatch::CommandTable& table) {
  table.add_main("plugin:event|listen", "event", [](Invocation& call) -> CommandResult {
    std::string event = event_arg(call);
    // The page hands this number back as eventId to unlisten.
    return json::Value(static_cast<std::int64_t>(call.events.listen(call.window, std::move(event))));
  });
  table.add_main("plugin:event|unlisten", "event eventId", [](Invocation& call) -> CommandResult {
    std::string event = event_arg(call);
    auto id = call.args.read("eventId", json::read<std::int32_t>);
    // The window comes from the call and not from an argument, so a page names only the event and
    // the id.
    call.events.unlisten(call.window, event, id);
    return json::Value(nullptr);
  });
  table.add_sync("plugin:event|emit", "event payload?", [](Invocation& call) -> CommandResult {
    std::string event = event_arg(call);
    call.events.emit(event, payload_arg(call));
    return json::Value(nullptr);
  });
  // The target is a window label, or an object that names one ({kind, label}).
  table.add_sync("plugin:event|emit_to", "event target payload?", [](Invocation& call) -> CommandResult {
    std::string event = event_arg(call);
    std::string label =
        call.args.read("target", [](const json::Value& target) -> std::expected<std::string, std::string> {
          // "main" and an object with label "main" both address the window main. The kind is not
          // looked at, and an object whose label is missing or not a string is refused.
          if (target.is_string()) return target.as_string();
          const json::Value* l = target.is_object() ? target.find("label") : nullptr;
          if (l != nullptr && l->is_string()) return l->as_string();
          return std::unexpected(std::string("expected a window label"));
        });
    call.events.emit_to(label, event, payload_arg(call));
    return json::Value(nullptr);
  });
}

std::string unsupported_text(std::string_view command) {
  return "not supported on this platform: " + std::string(command);
}

// The span views the static array, so callers may keep it.
std::span<const std::string_view> unsupported_plugin_commands() { return kUnsupported; }

void register_updater_plugin(dispatch::CommandTable& table, const std::shared_ptr<Updater>& updater) {
  table.add_async("plugin:updater|check", "", [updater](Invocation&) -> rt::Task<CommandResult> {
    // The job takes its own copy of the shared pointer, so the updater lives until the work is
    // done. After the co_await only local variables are used, not the captures or the invocation.
    auto check = rt::blocking([updater] { return updater->check(); });
    auto found = co_await check;
    if (!found) co_return std::unexpected(core::CommandError::plain(std::move(found.error())));
    co_return *found;
  });
  using Step = std::expected<void, std::string> (Updater::*)(std::uint32_t);
  // The three steps take a resource id and return nothing but success or an error, so one handler
  // body serves them all through a member pointer.
  struct Row {
    std::string_view name;
    Step step;
  };
  static constexpr Row kSteps[] = {
      {"plugin:updater|download", &Updater::download},
      {"plugin:updater|install", &Updater::install},
      {"plugin:updater|download_and_install", &Updater::download_and_install},
  };
  for (const auto& row : kSteps) {
    // The member pointer is copied out of the row for each handler.
    table.add_async(row.name, "rid", [updater, step = row.step](Invocation& call) -> rt::Task<CommandResult> {
      // Read before the wait, so a bad rid is found before any work is started.
      const auto rid = call.args.read("rid", json::read<std::uint32_t>);
      // The pointer is dereferenced first because shared_ptr has no ->* operator.
      auto job = rt::blocking([updater, step, rid] { return ((*updater).*step)(rid); });
      auto done = co_await job;
      if (!done) co_return std::unexpected(core::CommandError::plain(std::move(done.error())));
      co_return json::Value(nullptr);
    });
  }
}

}  // namespace veltrom::app
