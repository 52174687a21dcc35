// The app and path plugins, and the commands this platform does not offer.

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "app/plugins.hpp"
#include "core/app_data.hpp"
#include "core/identity.hpp"
#include "json/read.hpp"
#include "platform/autostart.hpp"

namespace veltrom::app {

namespace {

namespace fs = std::filesystem;

using dispatch::CommandResult;
using dispatch::Invocation;

// The view's characters go into a JSON value, the usual answer of the handlers below.
CommandResult text(std::string_view s) { return json::Value(s); }

std::unexpected<core::CommandError> refuse(std::string text) {
  return std::unexpected(core::CommandError::plain(std::move(text)));
}

// The path without trailing separators (the root keeps its own).
fs::path trimmed(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Needed because filename() of "a/b/" is empty, while that of "a/b" is "b".
  return fs::path(s);
}

// Lexically normal, without a trailing separator; "." for an empty path.
std::string normal(const fs::path& p) {
  // Works on the text alone and never looks at the disk, so symbolic links are not followed:
  // "a/../b/" becomes "b".
  std::string s = p.lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(".") : s;
}

std::vector<std::string> path_list(const dispatch::Args& args) {
  return args.read("paths", json::read<std::vector<std::string>>);
}

// Takes the variable only when it holds an absolute path; unset, empty or relative values fall
// back to the home directory. With XDG_CONFIG_HOME=cfg and HOME=/home/a, the config directory is
// /home/a/.config.
std::string env_dir(const char* name, std::string_view home_relative) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && home[0] != '\0' ? home : g_get_home_dir();
  return base + "/" + std::string(home_relative);
}

// GLib owns the returned string and gives null for a directory that is not configured, so the text
// is copied out.
std::optional<std::string> special_dir(GUserDirectory which) {
  const char* d = g_get_user_special_dir(which);
  if (d == nullptr) return std::nullopt;
  return std::string(d);
}

// A named base directory of the user or of the application.
std::expected<std::string, std::string> base_directory(std::string_view name) {
  const std::string id(core::kIdentifier);
  auto config_home = [] { return env_dir("XDG_CONFIG_HOME", ".config"); };
  auto data_home = [] { return env_dir("XDG_DATA_HOME", ".local/share"); };
  auto cache_home = [] { return env_dir("XDG_CACHE_HOME", ".cache"); };
  struct Special {
    std::string_view name;
    GUserDirectory dir;
  };
  static constexpr Special kSpecial[] = {
      {"audio", G_USER_DIRECTORY_MUSIC},        {"desktop", G_USER_DIRECTORY_DESKTOP},
      {"document", G_USER_DIRECTORY_DOCUMENTS}, {"download", G_USER_DIRECTORY_DOWNLOAD},
      {"picture", G_USER_DIRECTORY_PICTURES},   {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"template", G_USER_DIRECTORY_TEMPLATES}, {"video", G_USER_DIRECTORY_VIDEOS},
  };
  // These names come from the user's desktop settings. A directory that is not set is an error
  // here, with no fallback under the home directory.
  for (const auto& s : kSpecial) {
    if (s.name == name) {
      auto d = special_dir(s.dir);
      if (!d) return std::unexpected("the " + std::string(name) + " directory is not set");
      return *d;
    }
  }
  // If HOME is not absolute, the fallback with its empty suffix ends in a slash, which normal()
  // removes in resolve_directory.
  if (name == "home") return env_dir("HOME", "");
  if (name == "config") return config_home();
  if (name == "data" || name == "localData") return data_home();
  if (name == "cache") return cache_home();
  if (name == "font") return data_home() + "/fonts";
  if (name == "temp") return fs::temp_directory_path().string();
  if (name == "runtime") {
    const char* r = std::getenv("XDG_RUNTIME_DIR");
    // Unlike the config, data and cache directories, this one has no default, so an unset or
    // relative value is an error.
    if (r == nullptr || r[0] != '/') return std::unexpected(std::string("the runtime directory is not set"));
    return std::string(r);
  }
  if (name == "appConfig") return config_home() + "/" + id;
  // Both names give the directory chosen by core, whereas appLocalData below is put together from
  // the XDG data directory and the identifier.
  if (name == "appData" || name == "appLog") {
    auto d = core::app_data_dir();
    if (!d) return std::unexpected(std::string("the app data directory is not available"));
    return d->string();
  }
  if (name == "appLocalData") return data_home() + "/" + id;
  if (name == "appCache") return cache_home() + "/" + id;
  if (name == "resource") {
    // Resources are looked for beside the running executable.
    auto exe = platform::current_executable();
    if (!exe) return std::unexpected(exe.error());
    return exe->parent_path().string();
  }
  return std::unexpected("unknown directory " + std::string(name));
}

void add_app_plugin(dispatch::CommandTable& table) {
  table.add_sync("plugin:app|version", "", [](Invocation&) { return text(core::kVersion); });
  table.add_sync("plugin:app|name", "", [](Invocation&) { return text(core::kProductName); });
  table.add_sync("plugin:app|identifier", "", [](Invocation&) { return text(core::kIdentifier); });
  table.add_sync("plugin:app|kesto_version", "", [](Invocation&) { return text(kShellVersion); });
  // The program does not know which package installed it.
  table.add_sync("plugin:app|bundle_type", "", [](Invocation&) -> CommandResult { return json::Value(nullptr); });
  table.add_sync("plugin:app|supports_multiple_windows", "",
                 [](Invocation&) -> CommandResult { return json::Value(true); });
  // No application event of this platform is delivered to listeners; registering one is accepted.
  auto next_id = std::make_shared<std::atomic<std::int64_t>>(0);
  // The counter is shared with the handler, so it lives on after this function returns. It is
  // raised before it is read, making the first id 1, and being atomic it gives different ids to
  // concurrent calls.
  table.add_sync("plugin:app|register_listener", "event", [next_id](Invocation& call) -> CommandResult {
    (void)call.args.string("event");
    return json::Value(++*next_id);
  });
  // The arguments are read only to be checked, the id against the range 0 to 4294967295. No
  // listener is looked up, so an id that was never handed out is answered with null too.
  table.add_sync("plugin:app|remove_listener", "event id", [](Invocation& call) -> CommandResult {
    (void)call.args.string("event");
    (void)call.args.read("id", [](const json::Value& v) { return json::read_unsigned(v, UINT32_MAX, "u32"); });
    return json::Value(nullptr);
  });
}

void add_path_plugin(dispatch::CommandTable& table) {
  // With ext ".txt", "/tmp/report.txt/" gives "report": the slash goes first, then the suffix.
  table.add_sync("plugin:path|basename", "path ext?", [](Invocation& call) -> CommandResult {
    std::string path = call.args.string("path");
    auto ext = call.args.optional_string("ext");
    std::string name = trimmed(path).filename().string();
    // An empty path and the root have no file name, and the dot names stand for directories
    // without naming them.
    if (name.empty() || name == "/" || name == "." || name == "..") {
      return refuse("could not get the base name of " + path);
    }
    // The name must be longer than ext, so ".txt" with ext ".txt" stays whole instead of becoming
    // empty. The suffix is matched literally: ext "txt" turns "report.txt" into "report.".
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
      name.resize(name.size() - ext->size());
    }
    return text(name);
  });
  table.add_sync("plugin:path|dirname", "path", [](Invocation& call) -> CommandResult {
    std::string path = call.args.string("path");
    fs::path p = trimmed(path);
    // Refuses the empty path and the root, which have nothing below a parent.
    if (!p.has_relative_path()) return refuse("could not get the directory name of " + path);
    fs::path parent = p.parent_path();
    // A bare name such as "file" has an empty parent, answered as "."; "/file" gives "/".
    return text(parent.empty() ? std::string(".") : parent.generic_string());
  });
  table.add_sync("plugin:path|extname", "path", [](Invocation& call) -> CommandResult {
    std::string path = call.args.string("path");
    std::string ext = trimmed(path).extension().string();
    // A leading dot does not start an extension, so ".bashrc" has none, and "name." has only the
    // dot; both are refused. "a.tar.gz" gives "gz".
    if (ext.size() < 2) return refuse("could not get the extension of " + path);
    return text(ext.substr(1));
  });
  table.add_sync("plugin:path|is_absolute", "path", [](Invocation& call) -> CommandResult {
    return json::Value(fs::path(call.args.string("path")).is_absolute());
  });
  table.add_sync("plugin:path|join", "paths", [](Invocation& call) -> CommandResult {
    fs::path joined;
    // An absolute part replaces all before it: "/a", "b", "/c" join to "/c". An empty list gives
    // ".".
    for (const auto& p : path_list(call.args)) joined /= p;
    return text(normal(joined));
  });
  table.add_sync("plugin:path|normalize", "path",
                 [](Invocation& call) -> CommandResult { return text(normal(fs::path(call.args.string("path")))); });
  table.add_sync("plugin:path|resolve", "paths", [](Invocation& call) -> CommandResult {
    auto parts = path_list(call.args);
    std::error_code ec;
    // The error_code form reports a current directory that was deleted or cannot be read as a
    // refusal instead of an exception. The parts are then applied as in join, so an absolute one
    // discards it.
    fs::path resolved = fs::current_path(ec);
    if (ec) return refuse("could not read the current directory: " + ec.message());
    for (const auto& p : parts) resolved /= p;
    return text(normal(resolved));
  });
  table.add_sync("plugin:path|resolve_directory", "directory path?", [](Invocation& call) -> CommandResult {
    std::string directory = call.args.string("directory");
    auto path = call.args.optional_string("path");
    auto base = base_directory(directory);
    if (!base) return refuse(base.error());
    fs::path out(*base);
    if (path && !path->empty()) {
      // Appending an absolute path would replace the base directory altogether, so it is refused
      // before the append.
      if (fs::path(*path).is_absolute()) return refuse("the path must be relative: " + *path);
      out /= *path;
    }
    return text(normal(out));
  });
}

}  // namespace

void register_portable_plugins(dispatch::CommandTable& table) {
  add_app_plugin(table);
  add_path_plugin(table);
  register_event_plugin(table);
  // Each handler keeps a copy of the view, which stays valid because the names are string
  // literals.
  for (std::string_view command : unsupported_plugin_commands()) {
    // The names are constants of the program, which unsupported() takes as they stand.
    table.add_sync(command, "", [command](Invocation&) -> CommandResult {
      return std::unexpected(core::CommandError::unsupported(command.data()));
    });
  }
}

}  // namespace veltrom::app
