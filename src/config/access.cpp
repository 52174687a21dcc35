/*
 * Decides whether a window may call a command, from a fixed table that maps plugin commands to the
 * windows allowed to use them. A check first settles whether the command is tested at all, then
 * finds its row by binary search and collects the entries that match the calling window. The
 * search relies on the byte order of the rows, which is verified while compiling. The table is
 * constant, so checks share no changing state.
 */
#include "config/access.hpp"

#include <algorithm>

namespace veltrom::config {

namespace {

// Entry lists, named by their windows in order (M main, O okey-game, N notify-popup, V voice-overlay).
constexpr AccessEntry kM[] = {{ExecutionContext::local, kMain}};
// A window may appear more than once in a list. Each match is reported, so a granted check under
// this list gives three entries for main and one for okey-game; the outcome itself needs only one.
constexpr AccessEntry kMMMO[] = {{ExecutionContext::local, kMain},
                                 {ExecutionContext::local, kMain},
                                 {ExecutionContext::local, kMain},
                                 {ExecutionContext::local, kOkeyGame}};
// Main is listed twice here, which yields two entries in its decision but grants it nothing more
// than kMO would.
constexpr AccessEntry kMMO[] = {
    {ExecutionContext::local, kMain}, {ExecutionContext::local, kMain}, {ExecutionContext::local, kOkeyGame}};
// Used where both windows have two entries, so either one gets two matches.
constexpr AccessEntry kMMOO[] = {{ExecutionContext::local, kMain},
                                 {ExecutionContext::local, kMain},
                                 {ExecutionContext::local, kOkeyGame},
                                 {ExecutionContext::local, kOkeyGame}};
// The only list that names notify-popup and voice-overlay. It serves the four event commands, so
// every other row of the table refuses these two windows.
constexpr AccessEntry kMNOV[] = {{ExecutionContext::local, kMain},
                                 {ExecutionContext::local, kNotifyPopup},
                                 {ExecutionContext::local, kOkeyGame},
                                 {ExecutionContext::local, kVoiceOverlay}};
constexpr AccessEntry kMO[] = {{ExecutionContext::local, kMain}, {ExecutionContext::local, kOkeyGame}};
// The one list without main: a command under it is refused to the main window.
constexpr AccessEntry kO[] = {{ExecutionContext::local, kOkeyGame}};

// Rows must stay in ascending byte order with each command once. A plugin command without a row is
// refused to every window, apart from the channel fetch command, which is not looked up. Every row
// here begins with "plugin:", so a command without that prefix finds no row if it is tested.
constexpr AccessKey kTable[] = {
    {"plugin:app|bundle_type", kMO},
    {"plugin:app|identifier", kMO},
    {"plugin:app|kesto_version", kMO},
    {"plugin:app|name", kMO},
    {"plugin:app|register_listener", kMO},
    {"plugin:app|remove_listener", kMO},
    {"plugin:app|supports_multiple_windows", kMO},
    {"plugin:app|version", kMO},
    {"plugin:autostart|disable", kM},
    {"plugin:autostart|enable", kM},
    {"plugin:autostart|is_enabled", kM},
    {"plugin:event|emit", kMNOV},
    {"plugin:event|emit_to", kMNOV},
    {"plugin:event|listen", kMNOV},
    {"plugin:event|unlisten", kMNOV},
    {"plugin:global-shortcut|is_registered", kM},
    {"plugin:global-shortcut|register", kM},
    {"plugin:global-shortcut|unregister", kM},
    {"plugin:global-shortcut|unregister_all", kM},
    {"plugin:image|from_bytes", kMO},
    {"plugin:image|from_path", kMO},
    {"plugin:image|new", kMO},
    {"plugin:image|rgba", kMO},
    {"plugin:image|size", kMO},
    {"plugin:menu|append", kMO},
    {"plugin:menu|create_default", kMO},
    {"plugin:menu|get", kMO},
    {"plugin:menu|insert", kMO},
    {"plugin:menu|is_checked", kMO},
    {"plugin:menu|is_enabled", kMO},
    {"plugin:menu|items", kMO},
    {"plugin:menu|new", kMO},
    {"plugin:menu|popup", kMO},
    {"plugin:menu|prepend", kMO},
    {"plugin:menu|remove", kMO},
    {"plugin:menu|remove_at", kMO},
    {"plugin:menu|set_accelerator", kMO},
    {"plugin:menu|set_as_app_menu", kMO},
    {"plugin:menu|set_as_help_menu_for_nsapp", kMO},
    {"plugin:menu|set_as_window_menu", kMO},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kMO},
    {"plugin:menu|set_checked", kMO},
    {"plugin:menu|set_enabled", kMO},
    {"plugin:menu|set_icon", kMO},
    {"plugin:menu|set_text", kMO},
    {"plugin:menu|text", kMO},
    {"plugin:notification|batch", kM},
    {"plugin:notification|cancel", kM},
    {"plugin:notification|check_permissions", kM},
    {"plugin:notification|create_channel", kM},
    {"plugin:notification|delete_channel", kM},
    {"plugin:notification|get_active", kM},
    {"plugin:notification|get_pending", kM},
    {"plugin:notification|is_permission_granted", kM},
    {"plugin:notification|list_channels", kM},
    {"plugin:notification|notify", kM},
    {"plugin:notification|permission_state", kM},
    {"plugin:notification|register_action_types", kM},
    {"plugin:notification|register_listener", kM},
    {"plugin:notification|remove_active", kM},
    {"plugin:notification|remove_listener", kM},
    {"plugin:notification|request_permission", kM},
    {"plugin:notification|show", kM},
    {"plugin:path|basename", kMO},
    {"plugin:path|dirname", kMO},
    {"plugin:path|extname", kMO},
    {"plugin:path|is_absolute", kMO},
    {"plugin:path|join", kMO},
    {"plugin:path|normalize", kMO},
    {"plugin:path|resolve", kMO},
    {"plugin:path|resolve_directory", kMO},
    {"plugin:process|restart", kM},
    {"plugin:resources|close", kMO},
    {"plugin:tray|get_by_id", kMO},
    {"plugin:tray|new", kMO},
    {"plugin:tray|remove_by_id", kMO},
    {"plugin:tray|set_icon", kMO},
    {"plugin:tray|set_icon_as_template", kMO},
    {"plugin:tray|set_icon_with_as_template", kMO},
    {"plugin:tray|set_menu", kMO},
    {"plugin:tray|set_show_menu_on_left_click", kMO},
    {"plugin:tray|set_temp_dir_path", kMO},
    {"plugin:tray|set_title", kMO},
    {"plugin:tray|set_tooltip", kMO},
    {"plugin:tray|set_visible", kMO},
    {"plugin:updater|check", kM},
    {"plugin:updater|download", kM},
    {"plugin:updater|download_and_install", kM},
    {"plugin:updater|install", kM},
    {"plugin:webview|create_webview_window", kM},
    {"plugin:webview|get_all_webviews", kMMMO},
    {"plugin:webview|internal_toggle_devtools", kMMO},
    {"plugin:webview|webview_position", kMMO},
    {"plugin:webview|webview_size", kMMO},
    {"plugin:window|activity_name", kMO},
    {"plugin:window|available_monitors", kMO},
    {"plugin:window|close", kMO},
    {"plugin:window|create", kM},
    {"plugin:window|current_monitor", kMO},
    {"plugin:window|cursor_position", kMO},
    {"plugin:window|get_all_windows", kMO},
    {"plugin:window|hide", kM},
    {"plugin:window|inner_position", kMO},
    {"plugin:window|inner_size", kMMO},
    {"plugin:window|internal_toggle_maximize", kMO},
    {"plugin:window|is_always_on_top", kMO},
    {"plugin:window|is_closable", kMO},
    {"plugin:window|is_decorated", kMO},
    {"plugin:window|is_enabled", kMO},
    {"plugin:window|is_focused", kMMO},
    {"plugin:window|is_fullscreen", kMMOO},
    {"plugin:window|is_maximizable", kMO},
    {"plugin:window|is_maximized", kMMO},
    {"plugin:window|is_minimizable", kMO},
    {"plugin:window|is_minimized", kMMO},
    {"plugin:window|is_resizable", kMO},
    {"plugin:window|is_visible", kMO},
    {"plugin:window|maximize", kM},
    {"plugin:window|minimize", kM},
    {"plugin:window|monitor_from_point", kMO},
    {"plugin:window|outer_position", kMMO},
    {"plugin:window|outer_size", kMMO},
    {"plugin:window|primary_monitor", kMMO},
    {"plugin:window|scale_factor", kMMO},
    {"plugin:window|scene_identifier", kMO},
    {"plugin:window|set_always_on_top", kM},
    {"plugin:window|set_focus", kMO},
    {"plugin:window|set_fullscreen", kO},
    {"plugin:window|set_ignore_cursor_events", kM},
    {"plugin:window|set_position", kM},
    {"plugin:window|set_size", kM},
    {"plugin:window|show", kM},
    {"plugin:window|start_dragging", kMO},
    {"plugin:window|theme", kMO},
    {"plugin:window|title", kMMO},
    {"plugin:window|toggle_maximize", kM},
    {"plugin:window|unmaximize", kM},
    {"plugin:window|unminimize", kM},
};

// The strict comparison catches duplicates as well as misplaced rows. The order is by byte, not by
// word: "set_as_window_menu" comes before "set_as_windows_menu_for_nsapp" because "_" is smaller
// than "s".
constexpr bool keys_in_byte_order() {
  for (std::size_t i = 1; i < std::size(kTable); ++i) {
    if (!(kTable[i - 1].command < kTable[i].command)) return false;
  }
  return true;
}
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kTable) == 138);
// Without this order the binary search could miss a row that exists and refuse its command.
static_assert(keys_in_byte_order());

// A text shorter than the prefix is simply no match, since substr cuts at the end of the text.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The span refers to static data and stays valid for the whole run of the program.
std::span<const AccessKey> command_access_table() { return kTable; }

// Gives one of three outcomes: not_tested when no check applies, granted with the matching
// entries, or refused with none. For "plugin:window|hide", a local call from main is granted with
// one entry, and one from okey-game is refused.
AccessDecision check_command_access(std::string_view command, std::string_view window_label,
                                    std::string_view webview_label, bool local) {
  (void)webview_label;  // no entry names a web-view label
  // Plugin commands are tested, save for the channel fetch. Other commands are tested when the
  // call is not local, or for local calls too when kCheckOwnCommands is set.
  bool tested = starts_with(command, "plugin:") ? command != kChannelFetchCommand : (!local || kCheckOwnCommands);
  if (!tested) return {AccessOutcome::not_tested, {}};
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), command,
                             [](const AccessKey& k, std::string_view c) { return k.command < c; });
  // The search gives the first row not below the command, which may be the end or a different
  // command. The end must be ruled out before the row is read.
  if (it == std::end(kTable) || it->command != command) return {AccessOutcome::refused, {}};
  // Starts as refused, so a known command without an entry for this window stays refused.
  AccessDecision d{AccessOutcome::refused, {}};
  for (const auto& e : it->entries) {
    // Only the local context can match, and all entries have it, so a call that is not local gets
    // no plugin command that is tested.
    bool context_matches = e.context == ExecutionContext::local && local;
    // Pointers to the table's own entries are stored; they stay valid because the table is never
    // destroyed before the program ends.
    if (context_matches && e.window == window_label) d.entries.push_back(&e);
  }
  if (!d.entries.empty()) d.outcome = AccessOutcome::granted;
  return d;
}

// Asks as a local call. Anything but a refusal counts as allowed, so a command that is not tested
// gives true. The window label also fills the web-view argument, which the check ignores.
bool plugin_command_allowed(std::string_view command, std::string_view window_label) {
  return check_command_access(command, window_label, window_label, true).outcome != AccessOutcome::refused;
}

// Builds the text only and checks nothing: for "plugin:window|show" it gives "Command
// plugin:window|show not allowed by ACL".
std::string acl_refusal_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

}  // namespace veltrom::config
