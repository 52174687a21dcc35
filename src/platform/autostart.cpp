/*
 * Switches starting at login on and off through a desktop entry file, and works out the path the
 * running program was started from. Enabling builds the whole entry in memory, with the program
 * and its arguments quoted for the Exec key, then puts it in place with one rename. Querying reads
 * that file back and disabling deletes it, so the file itself is the state and nothing is cached
 * between calls. An empty folder path makes all three fail before they touch the disk. The
 * in-memory variant keeps a plain flag instead and can be told to fail.
 */
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace veltrom::platform {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// One argument of an Exec key: always quoted; inside the quotes ", `, $ and \ take a backslash.
// The key's value is then a string value, in which a backslash is written twice; a literal % is
// written %%.
std::expected<std::string, std::string> quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // A raw line break would end the Exec line early and leave the rest of the argument as a line
    // of its own, so the argument is refused.
    if (c == '\n' || c == '\r' || c == '\0') {
      return std::unexpected(std::string("argument holds a line break or NUL"));
    }
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";  // the quoting backslash, doubled by the string-value escaping
        out += c;
        break;
      case '\\':
        // One backslash becomes four: quoting makes it two, and the string value doubles each of
        // those.
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// Readers of `path` find either the old file or the complete new one, because the content is first
// written under another name.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
  // fills in the X's inside `tmp`, which then holds the real name for the later unlink or rename.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + errno_text(errno));
  // mkstemp creates the file with access for its owner alone.
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than offered, so each round goes on from `done`.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected("cannot write " + path.string() + ": " + errno_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + errno_text(err));
  }
  return {};
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args) {
  auto head = quote_exec_argument(program.string());
  if (!head) return head;
  std::string out = *head;
  for (const auto& a : args) {
    auto q = quote_exec_argument(a);
    if (!q) return q;
    out += ' ';
    out += *q;
  }
  return out;
}

std::filesystem::path executable_started_from(const std::filesystem::path& link_text, const struct stat& running) {
  struct stat named {};
  // Device and inode together identify a file, so a program whose real name ends in " (deleted)"
  // keeps it while that name still leads to the running file.
  if (::stat(link_text.c_str(), &named) == 0 && named.st_dev == running.st_dev && named.st_ino == running.st_ino) {
    return link_text;
  }
  // The file the program runs from is no longer at its name: the kernel names it "<path> (deleted)",
  // and <path> is where it was started from (where an update put the new version).
  static constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = link_text.native();
  // "/opt/app (deleted)" has 18 bytes and the suffix 10, so the first 8, "/opt/app", remain. A
  // text that is only the suffix stays whole, as cutting it would give an empty path.
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) {
    return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
  }
  return link_text;
}

std::expected<std::filesystem::path, std::string> current_executable() {
  // A static local is initialised once, even with several threads calling, and a failure is kept
  // just like a path.
  static const std::expected<std::filesystem::path, std::string> started_from =
      []() -> std::expected<std::filesystem::path, std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the running executable: " + ec.message());
    struct stat running {};
    // This stat reaches the file being run even when its old name now belongs to another file,
    // which is what makes the comparison by inode work.
    if (::stat("/proc/self/exe", &running) != 0) return p;
    return executable_started_from(p, running);
  }();
  return started_from;
}

XdgAutostart::XdgAutostart(std::string name, std::filesystem::path executable, std::vector<std::string> args,
                           std::filesystem::path dir)
    : name_(std::move(name)), executable_(std::move(executable)), args_(std::move(args)), dir_(std::move(dir)) {}

std::filesystem::path XdgAutostart::default_dir() {
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME, as the XDG base directory rules
  // ask.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    return std::filesystem::path(x) / "autostart";
  }
  if (const char* h = std::getenv("HOME"); h && *h) {
    return std::filesystem::path(h) / ".config" / "autostart";
  }
  return {};
}

std::filesystem::path XdgAutostart::entry_path() const { return dir_ / (name_ + ".desktop"); }

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  if (dir_.empty()) return std::unexpected(std::string("no autostart folder (XDG_CONFIG_HOME and HOME unset)"));
  std::error_code ec;
  auto st = std::filesystem::status(entry_path(), ec);
  // A missing entry is no error; it falls through to the next check and counts as not enabled.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected("cannot read " + entry_path().string() + ": " + ec.message());
  }
  if (!std::filesystem::is_regular_file(st)) return false;
  std::ifstream in(entry_path());
  if (!in) return std::unexpected("cannot read " + entry_path().string());
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (in_entry && line.rfind("Hidden", 0) == 0) {
      auto eq = line.find('=');
      // "Hidden = true" matches: between position 6 and the "=" at 7 there is just a space.
      // "Hidden[de]=true" or "HiddenX=true" leaves text there and is ignored.
      if (eq != std::string::npos && trim(line.substr(6, eq - 6)).empty() && trim(line.substr(eq + 1)) == "true") {
        return false;
      }
    }
  }
  return true;
}

std::expected<void, std::string> XdgAutostart::enable() {
  if (dir_.empty()) return std::unexpected(std::string("no autostart folder (XDG_CONFIG_HOME and HOME unset)"));
  // Quoting comes before any writing, so an argument that cannot be quoted leaves an existing
  // entry as it was.
  auto exec = desktop_exec_value(executable_, args_);
  if (!exec)
    return std::unexpected("cannot write an autostart entry for " + executable_.string() + ": " + exec.error());
  std::ostringstream s;
  s << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Version=1.0\n"
    << "Name=" << name_ << "\n"
    << "Comment=" << name_ << " startup script\n"
    << "Exec=" << *exec << "\n"
    << "StartupNotify=false\n"
    << "Terminal=false\n";
  return write_file_atomic(entry_path(), s.str());
}

std::expected<void, std::string> XdgAutostart::disable() {
  if (dir_.empty()) return std::unexpected(std::string("no autostart folder (XDG_CONFIG_HOME and HOME unset)"));
  std::error_code ec;
  // Removing an entry that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_path(), ec);
  if (ec) return std::unexpected("cannot remove " + entry_path().string() + ": " + ec.message());
  return {};
}

std::expected<bool, std::string> MemoryAutostart::is_enabled() {
  if (!fail_is_enabled.empty()) return std::unexpected(fail_is_enabled);
  return enabled;
}

std::expected<void, std::string> MemoryAutostart::enable() {
  // Counted before the failure check, so failed attempts are included.
  ++enable_calls;
  if (!fail_enable.empty()) return std::unexpected(fail_enable);
  enabled = true;
  return {};
}

std::expected<void, std::string> MemoryAutostart::disable() {
  enabled = false;
  return {};
}

}  // namespace veltrom::platform
