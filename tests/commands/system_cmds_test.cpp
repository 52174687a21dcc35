/*
 * Runs the system commands by name through a real dispatcher and command table, and compares their
 * answers as exact JSON text. The fixture owns the runtime, state and table; its call() hands a
 * request to the dispatcher and blocks until the answer callback fires. The diagnostics test also
 * changes the managed state between calls to see the answer follow it. The sound tests check the
 * wave's bytes by themselves first, then point APPDATA into a temporary folder and look at what
 * the command leaves on disk: path, content, modes and failures.
 */
#include "commands/system_cmds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::commands {
namespace {

using app::ManagedState;
using app::register_all_commands;
using dispatch::Answer;
using dispatch::Call;
using dispatch::CommandTable;
using dispatch::Dispatcher;
using dispatch::NullEmitter;
using dispatch::PageEmitter;

// GoogleTest builds a new fixture for each test, so a state changed by one test, such as a moved
// start instant, does not reach the next.
class SystemCommands : public testing::Test {
 protected:
  // The body runs after the members are built: the table is filled when dispatcher_ already
  // exists, but before the first call.
  SystemCommands() : runtime_({.workers = 1}) { register_all_commands(table_); }

  // Turns the callback answer into a return value. The callback refers to the promise in this
  // frame, which stays alive because get() waits for the value. A command that gave no answer
  // would hang the test here.
  Answer call(std::string cmd) {
    std::promise<Answer> answered;
    auto done = answered.get_future();
    dispatcher_.handle(
        Call{std::move(cmd), json::Value::object(), "main", [&](Answer a) { answered.set_value(std::move(a)); }});
    return done.get();
  }

  // Members are destroyed in reverse order, so the dispatcher goes before the table, state,
  // runtime and emitter it was given. Keep it declared last.
  rt::Runtime runtime_;
  ManagedState state_;
  NullEmitter events_;
  CommandTable table_;
  Dispatcher dispatcher_{table_, state_, runtime_, events_};
};

// The comparison is on text, so key order and spacing count as well as the values.
TEST_F(SystemCommands, AppInfoAndPlatformAreExact) {
  EXPECT_EQ(call("get_app_info"),
            R"({"name":"Veltrom","version":"0.8.96-beta","identifier":"tr.veltrom.desktop.kesto","phase":"1.3",)"
            R"("isDesktop":true,"runtime":"kesto2"})");
  EXPECT_EQ(call("get_platform"),
            R"({"os":"linux","arch":"x86_64","family":"unix","runtime":"kesto2","webview":"webkitgtk"})");
}

TEST_F(SystemCommands, DiagnosticsKeepTheirKeyOrderAndFollowTheLifecycle) {
  // Lists the member names in the order the parsed object holds them. It reads the answer without
  // a check, so pass it a successful one.
  auto keys_of = [](const Answer& a) {
    std::vector<std::string> keys;
    auto v = json::parse(*a);
    for (const auto& m : v->as_object()) keys.push_back(m.key);
    return keys;
  };
  auto first = call("get_diagnostics");
  ASSERT_TRUE(first);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"platform", "uptimeMs", "shuttingDown", "appId", "phase",
                                                      "compilerChannel", "kestoRuntime"}));
  auto v1 = *json::parse(*first);
  // The platform member is an object, not a string: written compactly it must equal the whole
  // answer of get_platform.
  EXPECT_EQ(json::to_compact(*v1.find("platform")), *call("get_platform"));
  EXPECT_FALSE(v1.find("shuttingDown")->as_bool());
  EXPECT_EQ(v1.find("compilerChannel")->as_string(), "unknown");
  EXPECT_EQ(v1.find("kestoRuntime")->as_string(), "kesto2");
  EXPECT_EQ(v1.find("appId")->as_string(), "tr.veltrom.desktop.kesto");

  // The uptime is read in whole milliseconds and must grow strictly, so the pause has to be longer
  // than one: 12 ms before gives at least 17 after.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto v2 = *json::parse(*call("get_diagnostics"));
  EXPECT_GT(v2.find("uptimeMs")->as_u64(), v1.find("uptimeMs")->as_u64());
  // An exit once under way stays so for the rest of the process: it is asked for in a child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own: this one runs threads
  // In the threadsafe style the child starts the test binary again and runs this test from its top
  // down to here. The flag set there does not reach the parent's state_. _exit turns the flag into
  // the exit code without running destructors.
  EXPECT_EXIT(
      {
        state_.core->set_shutting_down();
        ::_exit(json::parse(*call("get_diagnostics"))->find("shuttingDown")->as_bool() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");

  // A start instant ahead of the clock reads as no uptime at all.
  state_.core->started_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // The plain difference would be about -3,600,000 ms, which as an unsigned number would read as a
  // huge uptime.
  EXPECT_EQ(json::parse(*call("get_diagnostics"))->find("uptimeMs")->as_u64(), 0u);
}

TEST(SilentSound, TheFileHoldsTheDescribedWave) {
  const auto& b = silent_wav_bytes();
  ASSERT_EQ(b.size(), 3244u);
  // Little-endian, lowest byte first: 3236 is 0x0CA4 and stands in the file as A4 0C 00 00.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
  };
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); };
  auto tag = [&](std::size_t at) { return std::string(reinterpret_cast<const char*>(&b[at]), 4); };
  EXPECT_EQ(tag(0), "RIFF");
  // The RIFF size leaves out the tag and the size field themselves: 3244 - 8 = 3236.
  EXPECT_EQ(u32(4), 3236u);
  EXPECT_EQ(tag(8), "WAVE");
  EXPECT_EQ(tag(12), "fmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 8000u);
  // Bytes per second follow from the fields around it: 8000 samples of 2 bytes, one channel, make
  // 16000.
  EXPECT_EQ(u32(28), 16000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(tag(36), "data");
  // 3200 bytes are 1600 samples, or 0.2 seconds at 8000 a second; with the 44 header bytes they
  // make the 3244 above.
  EXPECT_EQ(u32(40), 3200u);
  // Signed 16-bit samples are silent at zero. ASSERT stops at the first wrong byte instead of
  // reporting thousands.
  for (std::size_t i = 44; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(SystemCommands, SilentSoundIsWrittenOnceAndNeverTouchedAgain) {
  test::TempDir t;
  test::ScopedEnv appdata("APPDATA", (t / "roaming").c_str());
  const auto file = t / "roaming" / "tr.veltrom.desktop.kesto" / "silent.wav";
  // The answer is a JSON string. Plain quotes are enough as long as the temporary path holds
  // nothing that JSON escapes.
  std::string quoted = std::string("\"").append(file.native()) + "\"";

  EXPECT_EQ(call("notify_silent_sound_path"), quoted);
  ASSERT_EQ(test::read_file(file).size(), 3244u);
  EXPECT_EQ(test::read_file(file), std::string(reinterpret_cast<const char*>(silent_wav_bytes().data()), 3244));

  // Whatever stands at the path afterwards is left as it is.
  { std::ofstream(file, std::ios::trunc); }
  EXPECT_EQ(call("notify_silent_sound_path"), quoted);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);

  // Even a folder in the file's place counts as something standing there: the command answers the
  // path and does not replace it.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(call("notify_silent_sound_path"), quoted);
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(SystemCommands, SilentSoundGoesIntoAFolderLeftUnwritable) {
  // The app data folder is the program's: left without write permission by an older run or the
  // user, it is made private again (0700) and the file is written.
  test::TempDir t;
  test::ScopedEnv appdata("APPDATA", t.path().c_str());
  const auto folder = t / "tr.veltrom.desktop.kesto";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  EXPECT_EQ(call("notify_silent_sound_path"), std::string("\"").append((folder / "silent.wav").native()) + "\"");
  // The mode is checked beside the file itself because root could write into a 0500 folder without
  // the mode being changed.
  EXPECT_EQ(test::mode_of(folder), 0700u);
  EXPECT_EQ(test::mode_of(folder / "silent.wav"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(folder / "silent.wav"), 3244u);
}

TEST_F(SystemCommands, SilentSoundFailuresAreInternal) {
  {
    test::ScopedEnv a("APPDATA", nullptr), x("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr);
    EXPECT_EQ(call("notify_silent_sound_path"), std::unexpected(std::string("internal: APPDATA missing")));
  }
  test::TempDir t;
  // The temporary stream closes at the end of this statement, so the regular file is there before
  // APPDATA names it and a folder is asked for beneath it.
  std::ofstream(t / "file") << "not a folder";
  test::ScopedEnv appdata("APPDATA", (t / "file").c_str());
  EXPECT_EQ(call("notify_silent_sound_path"), std::unexpected(std::string("internal: Not a directory (os error 20)")));

  // A folder above the app data folder that cannot be written is not the program's to change:
  // the app data folder cannot be made there. Whoever may write anywhere (root) makes it.
  const auto locked = t / "locked";
  std::filesystem::create_directory(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  test::ScopedEnv under_locked("APPDATA", locked.c_str());
  const auto folder = locked / "tr.veltrom.desktop.kesto";
  // AT_EACCESS asks with the effective user id, the one that file creation is judged by; plain
  // access() would ask with the real one.
  if (::faccessat(AT_FDCWD, locked.c_str(), W_OK, AT_EACCESS) != 0) {
    EXPECT_EQ(call("notify_silent_sound_path"),
              std::unexpected(std::string("internal: Permission denied (os error 13)")));
    EXPECT_FALSE(std::filesystem::exists(folder));
  } else {
    EXPECT_EQ(call("notify_silent_sound_path"), std::string("\"").append((folder / "silent.wav").native()) + "\"");
    EXPECT_EQ(test::mode_of(folder), 0700u);
    EXPECT_EQ(std::filesystem::file_size(folder / "silent.wav"), 3244u);
  }
}

}  // namespace
}  // namespace veltrom::commands
