#pragma once

// State of the GTK shell shared by its source files. Include only from src/shell_gtk.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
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

// A folder made for the files of one tray icon alone, removed with them on every way out: the
// tray's removal, the end of the run and an abrupt end by a signal. The program holds a lock on
// it for as long as it is in use, so that a folder left by a program that died can be told from
// one in use (the kernel lets the lock go with the program).
struct TrayIconDir {
  std::string path;     // empty: none
  std::string parent;   // where it was made; empty: the default place
  int abrupt_end = -1;  // its place for an abrupt end
  int lock = -1;        // the open folder, locked
};

// Makes a tray icon folder in `parent`, or by default in the user's runtime folder (else the
// temporary folder, TMPDIR honoured), and registers it for an abrupt end. Its path is empty when
// it cannot be made. The first folder made in the default place of a run first removes the
// folders there that programs which no longer run left behind.
TrayIconDir make_tray_icon_dir(const std::string& parent);
// Removes the folder with every file in it, then forgets it for an abrupt end.
void remove_tray_icon_dir(TrayIconDir& dir);
// Removes the tray icon folders in `parent` that this user's programs left behind: those that no
// running program holds locked. Returns how many it removed.
int remove_left_tray_icon_dirs(const std::string& parent);

struct TrayEntry;

// What the bus's callbacks of a tray icon reach it by; `entry` is null once the icon is gone.
struct TrayLink {
  TrayEntry* entry = nullptr;
};

struct TrayEntry {
  ~TrayEntry();
  void release();

  platform::TraySpec tray_def;  // its tooltip is the item's title
  GtkWidget* menu = nullptr;    // the menu of the icon in the X system tray
  TrayIconDir icon_dir;         // every file of the icon is written here
  // Told each time the tray host's name is found without an owner.
  std::function<void()> on_no_host;

  // The StatusNotifierItem (tray_item.cpp).
  bool active = true;     // its status: Active, or Passive (hidden)
  std::string icon_name;  // a PNG file of this name in icon_theme_path; empty: no icon
  std::string icon_theme_path;
  std::string label;
  GDBusConnection* bus = nullptr;
  std::string path;  // the item's object path; its menu's is path + "/Menu"
  // The menu's entries are made with the tray and never change; each tray's layout has a
  // revision of its own, so that a host that knew an earlier tray at this path reads it anew.
  guint32 menu_revision = 0;
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watch = 0;            // of the tray host's name
  bool host_known = false;    // whether the bus has told if the host's name has an owner
  bool host_present = false;  // whether it has
  // Of the host that owns the name now: its unique name, which run of the name it is (it
  // changes with every owner), whether it took the item, how often it refused it, and the
  // next try after a refusal.
  std::string host_owner;
  unsigned host_run = 0;
  bool registered = false;
  // Whether that watcher has a host that shows its items (a panel): it says so in its
  // IsStatusNotifierHostRegistered and its StatusNotifierHostRegistered and ...Unregistered
  // signals. A watcher may run with none (a session without a panel).
  enum class HostShown { kUnasked, kNo, kYes };
  HostShown host_shown = HostShown::kUnasked;
  guint host_signals = 0;  // the watcher's signals of hosts, followed while it owns the name
  unsigned refusals = 0;
  guint retry = 0;
  guint retry_delay_ms = 0;
  GCancellable* cancel = nullptr;
  std::shared_ptr<TrayLink> link;
  GtkStatusIcon* stand_in = nullptr;  // in the X system tray until a host shows the item
};

// Exports the tray's item and menu on `bus` (none: no session bus) and registers the item with
// every tray host that owns the name, from now on. Fails when the bus refuses the objects.
std::expected<void, std::string> export_tray_item(TrayEntry& tray, GDBusConnection* bus);
// Hides the item from the host and takes it off the bus; nothing of the bus reaches it afterwards.
void withdraw_tray_item(TrayEntry& tray);
// Changes of what the host shows, told to it at once.
void set_tray_item_icon(TrayEntry& tray, const std::string& name, const std::string& theme_path);
// The hover text, which is also the item's title.
void set_tray_item_tooltip(TrayEntry& tray, const std::string& tooltip);
void set_tray_item_label(TrayEntry& tray, const std::string& label);
void set_tray_item_active(TrayEntry& tray, bool active);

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
  bool session_bus_asked = false;  // whether the session bus was asked for (it may be missing)
  bool told_no_tray_host = false;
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
