#pragma once

// State of the GTK shell shared by its source files. Include only from src/shell_gtk.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "shell_gtk/shell.hpp"

namespace veltrom::shell_gtk {

// One window with its web view.
struct ViewEntry {
  ~ViewEntry();

  std::weak_ptr<GtkShell::Impl> impl;
  std::string label;
  uint64_t id = 0;
  std::string token;            // held by the bridge script of this web view's app pages
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // Event name -> listener ids of the page.
  std::map<std::string, std::set<int>, std::less<>> subscriptions;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool keep_above = false;
  // Full screen laid out by the shell where the window manager offers none: the window's place
  // and size to go back to.
  struct {
    bool emulated = false;
    int x = 0, y = 0, width = 0, height = 0;
  } fullscreen;
  // Navigations of the web view refused so far (pages of other origins, dropped files).
  int refused_navigations = 0;
};

// Adds `dir` to the default icon theme's search path unless it is there already. Call it before
// handing the folder to an indicator as its icon theme path: the indicator's own icon, shown when
// no tray host is running, looks the folder up in that list with a loop that reads past the end
// of the list when the folder is missing (and adds it then); a folder that is already there
// ends the loop in bounds.
void add_icon_search_path(const std::string& dir);

// A folder made for the files of one tray icon alone, removed with them on every way out: the
// tray's removal, the end of the run and an abrupt end by a signal.
struct TrayIconDir {
  std::string path;     // empty: none
  std::string parent;   // where it was made; empty: the default place
  int abrupt_end = -1;  // its place for an abrupt end
};

// Makes a tray icon folder in `parent`, or by default in the user's runtime folder (else the
// temporary folder, TMPDIR honoured), and registers it for an abrupt end. Its path is empty when
// it cannot be made.
TrayIconDir make_tray_icon_dir(const std::string& parent);
// Removes the folder with every file in it, then forgets it for an abrupt end.
void remove_tray_icon_dir(TrayIconDir& dir);

struct TrayEntry {
  ~TrayEntry();
  void release();

  platform::TraySpec tray_def;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayIconDir icon_dir;  // every file of the icon is written here
};

struct GtkShell::Impl {
  bool on_main_thread() const;
  // Queues `fn` on the main loop (any thread).
  void post(std::function<void()> fn);
  void deliver(ViewEntry& entry, std::string_view event, const std::string& payload_json);

  GtkShell* self = nullptr;
  ShellOptions options;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  GdkPixbuf* icon = nullptr;
  GDBusConnection* session_bus = nullptr;
  std::map<std::string, std::unique_ptr<ViewEntry>, std::less<>> views;
  std::map<std::string, std::unique_ptr<TrayEntry>, std::less<>> trays;
  uint64_t next_window_id = 0;
  int next_listener_id = 0;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool exit_requested = false;
  bool first_command_traced = false;  // the start-up trace's last phase
};

// The window entry with this label, or null.
ViewEntry* find_view(GtkShell& shell, std::string_view label);

// The handle of a window for the application and the plugins.
std::shared_ptr<platform::Window> window_handle(const std::shared_ptr<GtkShell::Impl>& impl, const ViewEntry& e);

void apply_size_request(ViewEntry& e);
void center_window(ViewEntry& e);

}  // namespace veltrom::shell_gtk
