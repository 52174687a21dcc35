// The shell's tray icons: their entries, the folders that hold their icon files (and the sweep of
// folders left behind by programs that died), and their creation, removal and activation. What
// the session bus and the X system tray see of an icon is tray_item.cpp's.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/exit_signals.hpp"
#include "core/logging.hpp"
#include "shell_gtk/shell.hpp"
#include "shell_gtk/shell_internal.hpp"

namespace veltrom::shell_gtk {

TrayEntry::~TrayEntry() { release(); }

void TrayEntry::release() {
  withdraw_tray_item(*this);
  if (menu != nullptr) {
    g_object_unref(menu);
    menu = nullptr;
  }
  remove_tray_icon_dir(icon_dir);
}

namespace {

constexpr std::string_view kTrayIconDirPrefix = "veltrom-tray-";

// How taking the lock of a new folder went.
enum class DirLock {
  kTaken,
  kSwept,    // a program that removes folders left behind took the folder, or holds its lock
  kRefused,  // the folder cannot be locked (a file system without locks)
};

// Opens and locks the folder at `path` when it is the folder still there: a program that removes
// folders left behind may have taken it between its making and the lock. `fd` is the open,
// locked folder when the lock is taken.
DirLock lock_tray_icon_dir(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? DirLock::kSwept : DirLock::kRefused;
  struct stat opened {
  }, named{};
  DirLock how = DirLock::kTaken;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    how = errno == EWOULDBLOCK ? DirLock::kSwept : DirLock::kRefused;
  } else if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
             opened.st_ino != named.st_ino) {
    how = DirLock::kSwept;
  }
  if (how != DirLock::kTaken) ::close(std::exchange(fd, -1));
  return how;
}

// The open, locked folder at `path`, or -1.
int locked_tray_icon_dir(const std::string& path) {
  int fd = -1;
  return lock_tray_icon_dir(path, fd) == DirLock::kTaken ? fd : -1;
}

// A new folder in `where`, locked where its file system allows it; empty when none can be made.
// A folder whose lock the file system refuses (an exclusive lock needs a folder opened for
// writing over NFS) is used without one: a program that removes folders left behind cannot lock
// it either, and leaves it alone; it still goes with the tray and on an abrupt end.
std::pair<std::string, int> make_locked_dir_in(const std::string& where) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = where + "/" + std::string(kTrayIconDirPrefix) + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return {};
    std::string path(buf.data());
    int fd = -1;
    switch (lock_tray_icon_dir(path, fd)) {
      case DirLock::kTaken:
        return {std::move(path), fd};
      case DirLock::kRefused:
        return {std::move(path), -1};
      case DirLock::kSwept:
        break;  // the sweep removes it; another is made
    }
  }
  return {};
}

}  // namespace

int remove_left_tray_icon_dirs(const std::string& parent) {
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kTrayIconDirPrefix)) continue;
    const std::string path = entry.path().string();
    // Only this user's own folders; a link is never followed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A folder whose lock a running program holds is in use.
    int fd = locked_tray_icon_dir(path);
    if (fd < 0) continue;
    std::error_code removal;
    if (std::filesystem::remove_all(path, removal) > 0 && !removal) ++removed;
    ::close(fd);
  }
  return removed;
}

TrayIconDir make_tray_icon_dir(const std::string& parent) {
  TrayIconDir dir;
  dir.parent = parent;
  auto take = [&dir](const std::string& where, bool left_behind_too) {
    if (left_behind_too) {
      // What programs that died left in the default place goes, once a run.
      static std::set<std::string> swept;
      if (swept.insert(where).second) remove_left_tray_icon_dirs(where);
    }
    std::tie(dir.path, dir.lock) = make_locked_dir_in(where);
  };
  if (!parent.empty()) {
    take(parent, false);
  } else {
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
      take(runtime, true);
    }
    if (dir.path.empty()) take(g_get_tmp_dir(), true);  // TMPDIR honoured
  }
  if (!dir.path.empty()) dir.abrupt_end = core::remove_on_abrupt_end(dir.path);
  return dir;
}

void remove_tray_icon_dir(TrayIconDir& dir) {
  if (dir.path.empty()) return;
  // Forgotten only once it is gone: an abrupt end in between still removes it.
  std::error_code ec;
  std::filesystem::remove_all(dir.path, ec);
  core::forget_on_abrupt_end(std::exchange(dir.abrupt_end, -1));
  if (dir.lock >= 0) ::close(std::exchange(dir.lock, -1));
  dir.path.clear();
}

std::expected<void, std::string> GtkShell::create_tray(platform::TraySpec tray_def) {
  if (impl_->trays.contains(tray_def.id))
    return std::unexpected("a tray icon with id `" + tray_def.id + "` already exists");
  auto tray = std::make_unique<TrayEntry>();
  tray->tray_def = std::move(tray_def);

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return std::unexpected(std::string("failed to create the tray menu"));
  tray->menu = GTK_WIDGET(g_object_ref_sink(menu));
  for (const auto& item : tray->tray_def.items) {
    GtkWidget* menu_item = gtk_menu_item_new_with_label(item.text.c_str());
    if (menu_item == nullptr) return std::unexpected("failed to create the menu item " + item.id);
    g_object_set_data_full(G_OBJECT(menu_item), "veltrom-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(menu_item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* t = static_cast<TrayEntry*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "veltrom-item-id"));
                       if (t->tray_def.on_menu_event && id != nullptr) t->tray_def.on_menu_event(id);
                     }),
                     tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item);
    gtk_widget_show(menu_item);
  }

  std::string icon_name;
  if (tray->tray_def.icon_png) {
    tray->icon_dir = make_tray_icon_dir("");
    if (!tray->icon_dir.path.empty()) {
      std::ofstream out(tray->icon_dir.path + "/" + tray->tray_def.id + ".png", std::ios::binary);
      out.write(tray->tray_def.icon_png->data(), static_cast<std::streamsize>(tray->tray_def.icon_png->size()));
      if (out) icon_name = tray->tray_def.id;
    }
  }

  // The item is exported over the shell's own connection, connected here once; the host's name is
  // watched on that same connection.
  if (!impl_->session_bus_asked) {
    impl_->session_bus_asked = true;
    impl_->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  // Once a run: a person who finds no icon reads here how to get the window back.
  tray->on_no_host = [weak = std::weak_ptr<Impl>(impl_)] {
    auto impl = weak.lock();
    if (!impl || std::exchange(impl->told_no_tray_host, true)) return;
    VLOG_INFO(kShellLogTarget,
              "no tray host on the session bus; the tray icon appears when one starts, and launching "
              "veltrom-desktop again brings its window back");
  };
  if (!icon_name.empty()) {
    tray->icon_name = icon_name;
    tray->icon_theme_path = tray->icon_dir.path;
  }
  if (auto exported = export_tray_item(*tray, impl_->session_bus); !exported) return std::unexpected(exported.error());
  std::string id = tray->tray_def.id;
  impl_->trays.emplace(std::move(id), std::move(tray));
  return {};
}

bool GtkShell::remove_tray(std::string_view id) {
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return false;
  impl_->trays.erase(it);
  return true;
}

bool GtkShell::has_tray(std::string_view id) const { return impl_->trays.contains(id); }

void GtkShell::activate_tray_item(std::string_view tray_id, std::string_view item_id) {
  auto it = impl_->trays.find(tray_id);
  if (it == impl_->trays.end() || it->second->menu == nullptr) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(it->second->menu));
  for (GList* c = children; c != nullptr; c = c->next) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "veltrom-item-id"));
    if (id != nullptr && item_id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(c->data));
      break;
    }
  }
  g_list_free(children);
}

}  // namespace veltrom::shell_gtk
