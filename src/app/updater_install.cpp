/*
 * Swaps the executable by writing a complete copy beside it and renaming that over the old name.
 * The rename is atomic, so the path leads to either the old file or the new one, and a process
 * running the old file keeps it. Failures before the rename remove the copy.
 */
#include "app/updater_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/app_data.hpp"

namespace veltrom::app {

namespace {

std::string os_error(int err) { return core::os_error_text(err); }

}  // namespace

std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& executable) {
  // The file itself, where the executable is reached through a link.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(executable, ec);
  if (ec) target = executable;

  // The copy must share the target's folder because rename cannot cross file systems. For a target
  // named "app" the template is ".app.update-XXXXXX".
  std::string name(".");
  name += target.filename().native();
  name += ".update-XXXXXX";
  std::string temp = (target.parent_path() / name).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return std::unexpected("install failed: " + os_error(errno));
  auto give_up = [&temp](int err) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected("install failed: " + os_error(err));
  };
  auto fail = [&](int err) {
    ::close(out);
    return give_up(err);
  };
  const int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close may change errno.
      const int err = errno;
      ::close(in);
      return fail(err);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int err = w < 0 ? errno : EIO;
        ::close(in);
        return fail(err);
      }
      done += w;
    }
  }
  ::close(in);
  // mkostemp creates the file with mode 0600, hence the chmod. Syncing before the rename keeps a
  // crash from leaving the name on unwritten data.
  if (::fchmod(out, 0755) != 0 || ::fsync(out) != 0) return fail(errno);
  // `out` is spent even if close fails, so from here on give_up is used, not fail, which would
  // close it twice.
  if (::close(out) != 0) return give_up(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno);
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace veltrom::app
