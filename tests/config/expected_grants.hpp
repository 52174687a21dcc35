/*
 * Holds the expected side of the access tests as plain data: which plugin commands each window may
 * call, which ones none may call, and window labels that must match nothing. Commands are kept as
 * space-separated words per plugin, and expected_grants() splits them into one key per command.
 * Windows are single letters here, and the label map turns them into the names that the access
 * check takes.
 */
#pragma once

// The grants of the command access table, written out by plugin, as the tests expect them.

#include <map>
#include <sstream>
#include <string>

namespace veltrom::test {

// The grants, written out by plugin and by the windows allowed: "M" main, "O" okey-game,
// "N" notify-popup, "V" voice-overlay.
struct Grant {
  // The plugin is the bare name; the "plugin:" prefix is added when the keys are built. The
  // windows string is empty in the rows of commands that no window may call.
  std::string plugin, windows, commands;
};
// A plugin has several rows when its commands go to different windows, as window does with "M",
// "O" and "MO". A command belongs in one row only, because a later row replaces the windows of an
// earlier one. Adjacent literals are joined as they stand, so each line but the last of a row ends
// in a space; without it two names would fuse into one.
inline const Grant kGrants[] = {
    {"app", "MO",
     "bundle_type identifier kesto_version name register_listener remove_listener "
     "supports_multiple_windows version"},
    {"autostart", "M", "disable enable is_enabled"},
    {"event", "MNOV", "emit emit_to listen unlisten"},
    {"global-shortcut", "M", "is_registered register unregister unregister_all"},
    {"image", "MO", "from_bytes from_path new rgba size"},
    {"menu", "MO",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"notification", "M",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types "
     "register_listener remove_active remove_listener request_permission show"},
    {"path", "MO", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "M", "restart"},
    {"resources", "MO", "close"},
    {"tray", "MO",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"updater", "M", "check download download_and_install install"},
    {"webview", "M", "create_webview_window"},
    {"webview", "MO", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window", "M",
     "create hide maximize minimize set_always_on_top set_ignore_cursor_events set_position set_size "
     "show toggle_maximize unmaximize unminimize"},
    {"window", "O", "set_fullscreen"},
    {"window", "MO",
     "activity_name available_monitors close current_monitor cursor_position get_all_windows "
     "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
     "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
     "is_resizable is_visible monitor_from_point outer_position outer_size primary_monitor "
     "scale_factor scene_identifier set_focus start_dragging theme title"},
};

// Commands the plugins offer that no window may call.
inline const Grant kUngranted[] = {
    {"app", "",
     "app_hide app_show default_window_icon exit fetch_data_store_identifiers remove_data_store "
     "set_app_theme set_dock_visibility"},
    {"global-shortcut", "", "register_all"},
    {"process", "", "exit"},
    {"webview", "",
     "clear_all_browsing_data create_webview print reparent set_webview_auto_resize "
     "set_webview_background_color set_webview_focus set_webview_position set_webview_size "
     "set_webview_zoom webview_close webview_hide webview_show"},
    {"window", "",
     "center destroy request_user_attention set_always_on_bottom set_background_color "
     "set_badge_count set_badge_label set_closable set_content_protected set_cursor_grab "
     "set_cursor_icon set_cursor_position set_cursor_visible set_decorations set_effects set_enabled "
     "set_focusable set_fullscreen_on_monitor set_icon set_max_size set_maximizable set_min_size "
     "set_minimizable set_overlay_icon set_progress_bar set_resizable set_shadow set_simple_fullscreen "
     "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces start_resize_dragging"},
};

// The tests loop over this map to find the windows to ask about, so a letter used in a grant but
// absent here would never be checked.
inline const std::map<char, std::string> kLabels = {
    {'M', "main"}, {'O', "okey-game"}, {'N', "notify-popup"}, {'V', "voice-overlay"}};

// Labels that are none of the four: letter case, a character more or less.
inline const std::string kStrangers[] = {
    "Main", "MAIN", "main ", "mai", "okey-game2", "Okey-game", "okey-gamE", "notify-popup-1", "voice_overlay", "", "*"};

// Command key -> the windows ("M", "O", "N", "V") that may call it.
inline std::map<std::string, std::string> expected_grants() {
  std::map<std::string, std::string> out;
  for (const auto& g : kGrants) {
    std::istringstream words(g.commands);
    // The row "process", "M", "restart" becomes "plugin:process|restart" -> "M". Extraction skips
    // whitespace and ends the loop when no word is left.
    for (std::string c; words >> c;) out["plugin:" + g.plugin + "|" + c] = g.windows;
  }
  return out;
}

}  // namespace veltrom::test
