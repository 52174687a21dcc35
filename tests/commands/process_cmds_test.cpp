/*
 * Checks how the running processes become a list of apps. Hand-made snapshots of names go through
 * running_apps, which drops repeats and empty names, strips one ".exe" and sorts; its records are
 * then compared as JSON text. A temporary folder laid out like /proc checks the reader,
 * running_process_names, and the last test joins both steps on the real process table.
 */
#include "commands/process_cmds.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "json/write.hpp"
#include "platform/process_list.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::commands {
namespace {

std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(RunningApps, DeduplicationNamesAndOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> snapshot;
    std::vector<RunningApp> want;
  };
  // Two keys are at work: repeats are found by the exe text, order by the shown name. So "zeta"
  // and "Zeta.exe" are both kept, yet tie in the sort and stay in snapshot order, while "ZETA.EXE"
  // repeats "Zeta.exe" and is dropped.
  const std::vector<Case> cases = {
      {"names differing by case count once, the first keeps its case",
       names({"Code.exe", "code.exe", "CODE.EXE"}),
       {{"Code.exe", "Code"}}},
      {"the extension is matched ignoring case, only the last one goes",
       names({"notepad.EXE", "setup.exe.exe", ".exe", "System Idle Process", ".ex", "a.exe.bak"}),
       {{".exe", ""},
        {".ex", ".ex"},
        {"a.exe.bak", "a.exe.bak"},
        {"notepad.EXE", "notepad"},
        {"setup.exe.exe", "setup.exe"},
        {"System Idle Process", "System Idle Process"}}},
      {"sorted ignoring case", names({"C.exe", "b", "A.exe"}), {{"A.exe", "A"}, {"b", "b"}, {"C.exe", "C"}}},
      {"equal sort keys keep snapshot order (different de-duplication keys)",
       names({"zeta", "Zeta.exe", "alpha", "ZETA.EXE"}),
       {{"alpha", "alpha"}, {"zeta", "zeta"}, {"Zeta.exe", "Zeta"}}},
      {"a proper prefix sorts first; empty names are skipped",
       names({"firefox-esr", "", "firefox", "Fire"}),
       {{"Fire", "Fire"}, {"firefox", "firefox"}, {"firefox-esr", "firefox-esr"}}},
      {"sorting lower-cases all of Unicode, de-duplication only ASCII",
       names({"Éclair", "éclair", "eclair", "Zebra"}),
       {{"eclair", "eclair"}, {"Zebra", "Zebra"}, {"Éclair", "Éclair"}, {"éclair", "éclair"}}},
      {"ill-formed UTF-8 is replaced", names({"bad\xff.exe"}), {{"bad\xEF\xBF\xBD.exe", "bad\xEF\xBF\xBD"}}},
      {"nothing running", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(running_apps(c.snapshot), c.want) << c.what;
  }
}

TEST(RunningApps, AnswerRecordsHaveExeThenName) {
  EXPECT_EQ(json::to_compact(running_apps_json({{"Code.exe", "Code"}})), R"([{"exe":"Code.exe","name":"Code"}])");
  EXPECT_EQ(json::to_compact(running_apps_json({})), "[]");
}

TEST(ProcessList, ReadsExecutablesThenProcessNamesInProcessOrder) {
  test::TempDir proc;
  // A null exe or comm leaves that entry out of the process folder. The link targets need not
  // exist on the test machine, because a symbolic link may dangle.
  auto process = [&](const std::string& pid, const char* exe, const char* comm) {
    std::filesystem::create_directories(proc / pid);
    if (exe) std::filesystem::create_symlink(exe, proc / pid / "exe");
    if (comm) std::ofstream(proc / pid / "comm") << comm << "\n";
  };
  process("100", "/usr/lib/firefox-esr/firefox-esr", "firefox-esr");
  process("9", "/opt/tool/Setup.exe (deleted)", "Setup.exe");
  process("20", nullptr, "kworker/0:1");  // a kernel thread: no executable
  process("3", nullptr, nullptr);         // ended meanwhile
  process("self", "/bin/sh", "sh");       // not a process folder
  std::filesystem::create_directories(proc / "sys");

  // Order is by process number, not by text: 3, 9, 20, 100. Process 3 still yields an empty name,
  // which running_apps later skips, and the " (deleted)" ending of the link target is cut off.
  EXPECT_EQ(platform::running_process_names(proc.path()),
            (std::vector<std::string>{"", "Setup.exe", "kworker/0:1", "firefox-esr"}));
  EXPECT_TRUE(platform::running_process_names(proc / "missing").empty());
}

TEST(ProcessList, TheRealProcessTableHoldsThisTest) {
  char self[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string exe = std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).filename().string();
  auto apps = running_apps(platform::running_process_names());
  EXPECT_TRUE(std::any_of(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.exe == exe; }));
  EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(), process_name_less));
}

}  // namespace
}  // namespace veltrom::commands
