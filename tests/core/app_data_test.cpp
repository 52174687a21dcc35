/*
 * Exercises the app data folder on a real file system: where it is, how files are written and read
 * in it, and the lock that gives it one holder. Most tests build their files in a temporary
 * folder, call the function and then check both the result and what is left on disk, permission
 * bits included. Failures are compared by errno value or by the system's text, so the kind of
 * error matters and not just that there was one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>

#include "core/app_data.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::core {
namespace {

TEST(AppData, FolderResolution) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  };
  // The order is APPDATA, then XDG_CONFIG_HOME, then .config under HOME. An empty APPDATA and a
  // relative XDG_CONFIG_HOME are passed over, and with none of the three there is no folder.
  const Case cases[] = {
      {"/a", "/x", "/h", "/a/tr.veltrom.desktop.kesto"},
      {"", "/x", "/h", "/x/tr.veltrom.desktop.kesto"},
      {nullptr, "/x", "/h", "/x/tr.veltrom.desktop.kesto"},
      {nullptr, "relative", "/h", "/h/.config/tr.veltrom.desktop.kesto"},
      {nullptr, nullptr, "/h", "/h/.config/tr.veltrom.desktop.kesto"},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // The three objects are named so that they live to the end of the iteration; unnamed
    // temporaries would be gone before app_data_dir() runs.
    test::ScopedEnv a("APPDATA", c.appdata);
    test::ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    test::ScopedEnv h("HOME", c.home);
    const auto dir = app_data_dir();
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.want);
  }
}

TEST(AppData, AtomicWriteReplacesWholeFilePrivately) {
  test::TempDir t;
  const auto file = t / "a" / "b" / "f.json";
  // The first text is longer than the second, so bytes left over from it would show in the read
  // below. Neither folder exists yet; the write makes them.
  ASSERT_TRUE(write_file_atomic(file, "first, longer content"));
  ASSERT_TRUE(write_file_atomic(file, "second"));
  EXPECT_EQ(test::read_file(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also carries: 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(t / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

// The app data folder's lock: one holder at a time, none made where the folder is missing unless
// asked, taken again once its holder lets it go.
TEST(AppData, TheFolderLockHasOneHolderAtATime) {
  test::TempDir t;
  const auto folder = t / "config" / "tr.veltrom.desktop.kesto";
  auto missing = try_lock_app_data(folder, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(t / "config"));

  auto first = try_lock_app_data(folder, true);
  ASSERT_TRUE(first) << os_error_text(first.error());
  EXPECT_EQ(test::mode_of(folder), 0700u);
  EXPECT_EQ(test::mode_of(folder / "veltrom.lock"), 0600u);
  // Without close-on-exec a program started by the holder would inherit the descriptor and could
  // keep the lock alive after the holder closes its own.
  EXPECT_NE(::fcntl(*first, F_GETFD) & FD_CLOEXEC, 0);
  // Even the process that holds the lock is refused a second one, with or without the create flag.
  for (const bool create : {false, true}) {
    auto second = try_lock_app_data(folder, create);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), EWOULDBLOCK);
  }
  ::close(*first);
  // Closing the descriptor is what let the lock go, and the caller has to do it.
  auto again = try_lock_app_data(folder, false);
  ASSERT_TRUE(again) << os_error_text(again.error());
  ::close(*again);
}

// Something else than a regular file in the lock file's place is a lock that cannot be taken
// (not one that another program holds), and nothing is made, followed or changed through it: a
// link (dangling, or to a file of the person's) is never followed, a pipe never made private.
TEST(AppData, TheFolderLockIsOnlyARegularFileOfTheFolder) {
  test::TempDir t;
  const auto outside = t / "outside";
  std::filesystem::create_directories(outside);
  ASSERT_TRUE(write_file_atomic(outside / "notes", "mine"));
  // The atomic write leaves the file at 0600. Widening it to 0644 makes it visible if a followed
  // link were to turn the target private.
  ASSERT_EQ(::chmod((outside / "notes").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& lock)> make;
    int want;
  };
  const Case cases[] = {
      {"a folder", [](const auto& lock) { std::filesystem::create_directory(lock); }, EISDIR},
      {"a dangling link", [&](const auto& lock) { std::filesystem::create_symlink(outside / "made", lock); }, ELOOP},
      {"a link to a file", [&](const auto& lock) { std::filesystem::create_symlink(outside / "notes", lock); }, ELOOP},
      {"a pipe",
       [](const auto& lock) {
         ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
         // The umask can take bits away from the mode given to mkfifo, so chmod sets it exactly.
         ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
       },
       EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = t / c.name;
    std::filesystem::create_directories(folder);
    const auto lock_file = folder / "veltrom.lock";
    c.make(lock_file);
    const bool link = std::filesystem::is_symlink(lock_file);
    // For links the mode is not compared; the checks on the outside folder show whether a target
    // was touched.
    const mode_t mode = link ? 0 : test::mode_of(lock_file);
    for (const bool create : {false, true}) {
      auto lock = try_lock_app_data(folder, create);
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error(), c.want) << os_error_text(lock.error());
    }
    EXPECT_FALSE(std::filesystem::exists(outside / "made"));
    EXPECT_EQ(test::mode_of(outside / "notes"), 0644u);
    EXPECT_EQ(*read_regular_file(outside / "notes"), "mine");
    EXPECT_EQ(std::filesystem::is_symlink(lock_file), link);
    if (!link) {
      EXPECT_EQ(test::mode_of(lock_file), mode);
    }
  }
}

TEST(AppData, AnExistingFolderBecomesPrivateButNotTheFoldersAboveIt) {
  test::TempDir t;
  const auto parent = t / "config";
  const auto folder = parent / "tr.veltrom.desktop.kesto";
  std::filesystem::create_directories(folder);
  // 0500 lacks the owner's write bit, so the folder must gain a bit there, while 0755 and 0777
  // must lose some.
  for (const mode_t wide : {0755, 0777, 0500}) {
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), wide), 0);
    ASSERT_TRUE(create_private_dir(folder));
    EXPECT_EQ(test::mode_of(folder), 0700u) << std::oct << wide;
    EXPECT_EQ(test::mode_of(parent), 0755u);
  }
  // Writing a file in it does the same for the file's folder.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(write_file_atomic(folder / "app_settings.json", "{}"));
  EXPECT_EQ(test::mode_of(folder), 0700u);
  EXPECT_EQ(test::mode_of(folder / "app_settings.json"), 0600u);
}

TEST(AppData, ReadsRegularFilesOnly) {
  test::TempDir t;
  ASSERT_TRUE(write_file_atomic(t / "plain", "content"));
  std::filesystem::create_directories(t / "folder");
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(t / "empty", ""));
  test::make_socket_file(t / "socket");
  struct Case {
    std::string name;
    std::expected<std::string, int> want;
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  };
  // The limit is inclusive: "content" has 7 bytes, so 7 reads it and 6 gives EFBIG, and an empty
  // file fits a limit of 0. /dev/zero never ends, yet gives EINVAL and not EFBIG, so the file type
  // counts before the size. The pipe has no writer, and a plain blocking open would wait there for
  // one.
  const Case cases[] = {
      {"plain", std::string("content")},    {"plain", std::string("content"), 7},
      {"plain", std::unexpected(EFBIG), 6}, {"empty", std::string(), 0},
      {"missing", std::unexpected(ENOENT)}, {"folder", std::unexpected(EISDIR)},
      {"pipe", std::unexpected(EINVAL)},    {"/dev/zero", std::unexpected(EINVAL), 10},
      {"socket", std::unexpected(EINVAL)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_regular_file(t / c.name, c.max_bytes), c.want) << c.name << " up to " << c.max_bytes;
  }
}

TEST(AppData, FailuresCarryTheSystemText) {
  test::TempDir t;
  ASSERT_TRUE(write_file_atomic(t / "plain", "x"));
  // "plain" is a regular file, so no folder can be made beneath it.
  auto r = write_file_atomic(t / "plain" / "sub" / "f.json", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // Here the target name itself is taken by a folder, which a file cannot replace.
  std::filesystem::create_directories(t / "dir" / "f.json");
  auto over_dir = write_file_atomic(t / "dir" / "f.json", "y");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error(), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace veltrom::core
