#include "core/app_data.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/identity.hpp"

namespace veltrom::core {

namespace {

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU variant
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::optional<std::filesystem::path> app_data_dir() {
  const std::filesystem::path id(kIdentifier);
  if (const char* appdata = env_nonempty("APPDATA")) return std::filesystem::path(appdata) / id;
  if (const char* xdg = env_nonempty("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / id;
  }
  if (const char* home = env_nonempty("HOME")) return std::filesystem::path(home) / ".config" / id;
  return std::nullopt;
}

namespace {

// mkdir -p with mode 0700 for the folders it makes: 0, or the errno of the failure.
int make_folders(const std::filesystem::path& dir) {
  // The deepest folder first; its parents only when it is missing them.
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (const int parent = make_folders(dir.parent_path()); parent != 0) return parent;
    if (::mkdir(dir.c_str(), 0700) == 0) return 0;
    err = errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (const int err = make_folders(dir); err != 0) return std::unexpected(os_error_text(err));
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    keep_private(fd, 0700);
    ::close(fd);
  }
  return {};
}

void keep_private(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) == mode) return;
  (void)::fchmod(fd, mode);
}

std::expected<std::string, int> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes) {
  // Non-blocking, so that opening a pipe does not wait for a writer; reads of a regular file are
  // not affected by the flag.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Opening for reading fails with ENXIO only where the name is a socket or a device with no
  // driver behind it: no regular file.
  if (fd < 0) return std::unexpected(errno == ENXIO ? EINVAL : errno);
  auto fail = [fd](int err) -> std::expected<std::string, int> {
    ::close(fd);
    return std::unexpected(err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  std::string content;
  char buf[8192];
  while (true) {
    // One byte beyond the limit is enough to know that the file is too large.
    const std::size_t room = max_bytes - content.size();
    const ssize_t n = ::read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) return fail(EFBIG);
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path dir = file.parent_path();
  if (!dir.empty()) {
    if (auto made = create_private_dir(dir); !made) return made;
  }
  std::string name(".");
  name += file.filename().native();
  name += ".XXXXXX";
  std::string tmp = (dir / name).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

std::expected<int, int> try_lock_app_data(const std::filesystem::path& dir, bool create) {
  if (create) {
    if (const int err = make_folders(dir); err != 0) return std::unexpected(err);
  }
  const auto file = dir / "veltrom.lock";
  // Never through a link (ELOOP), so that nothing outside the folder is made or changed; not
  // waiting on a pipe, nor making a terminal the process's own.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(errno);
  // Only a regular file is the lock; its mode is kept private below.
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  }
  if (err != 0) {
    ::close(fd);
    return std::unexpected(err);
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  keep_private(fd, 0600);
  return fd;
}

}  // namespace veltrom::core
