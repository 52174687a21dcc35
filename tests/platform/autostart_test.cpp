#include "platform/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace veltrom::platform {
namespace {

using test::read_file;
using test::TempDir;

// What a session manager makes of an Exec value: GLib unescapes the key's string value, splits it
// like a shell and expands the %% field code.
std::vector<std::string> launcher_argv(const std::string& exec_value) {
  std::string file = "[Desktop Entry]\nExec=" + exec_value + "\n";
  GKeyFile* kf = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(kf, file.data(), file.size(), G_KEY_FILE_NONE, nullptr));
  char* value = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(kf);
  int argc = 0;
  char** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(value, &argc, &argv, nullptr)) << value;
  g_free(value);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    for (size_t p = a.find("%%"); p != std::string::npos; p = a.find("%%", p + 1)) a.erase(p, 1);
    out.push_back(a);
  }
  g_strfreev(argv);
  return out;
}

// The program's path after its file was replaced (an update renames the new version over it,
// also as the program starts): the kernel names the running file "<path> (deleted)", and the path
// it was started from is <path>, which holds the new version. A name that still holds the running
// file is kept as it is, even one that ends in " (deleted)".
TEST(ExecutableStartedFrom, IsTheNameTheProgramWasStartedByAfterItsFileIsReplaced) {
  TempDir dir;
  const auto running = dir.path() / "running";
  const auto replaced = dir.path() / "veltrom-desktop";
  std::filesystem::create_directory(dir.path() / "odd");
  const auto odd = dir.path() / "odd" / "veltrom-desktop (deleted)";
  for (const auto& f : {running, replaced}) std::ofstream(f) << f.filename().string();
  std::filesystem::create_hard_link(running, odd);
  struct stat self {};
  ASSERT_EQ(::stat(running.c_str(), &self), 0);
  const struct {
    const char* name;
    std::filesystem::path link_text;
    std::filesystem::path expected;
  } cases[] = {
      {"the name still holds the running file", running, running},
      {"a new file renamed over it", replaced.string() + " (deleted)", replaced},
      {"the file removed, nothing in its place", (dir.path() / "gone").string() + " (deleted)", dir.path() / "gone"},
      {"a name of the running file that ends so", odd, odd},
      {"another file at the name, no mark", replaced, replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(executable_started_from(c.link_text, self), c.expected);
  }
}

TEST(DesktopExecValue, EveryPathComesBackAsOneArgument) {
  const char* paths[] = {
      "/usr/bin/veltrom-desktop",
      "/home/ay se/Uygulamalar/veltrom-desktop",
      "/opt/a\"b/c$HOME/`id`/d\\e/100%/f;g&h|i*j?k(l)m'n~o#p<q>r/veltrom",
      "/opt/Çıkış/veltrom",
  };
  for (const char* p : paths) {
    auto exec = desktop_exec_value(p, {"--autostart"});
    ASSERT_TRUE(exec.has_value()) << p;
    EXPECT_EQ(launcher_argv(*exec), (std::vector<std::string>{p, "--autostart"})) << *exec;
  }
}

TEST(DesktopExecValue, TextAnExecKeyCannotCarryIsRefused) {
  EXPECT_FALSE(desktop_exec_value("/opt/a\nb/veltrom", {"--autostart"}).has_value());
  EXPECT_FALSE(desktop_exec_value("/opt/veltrom", {"--auto\rstart"}).has_value());
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp_.path() / "config" / "autostart"; }
  XdgAutostart entry(const std::string& exe) const { return XdgAutostart("Veltrom", exe, {"--autostart"}, dir()); }

  TempDir tmp_;
};

TEST_F(XdgAutostartTest, EnableWritesAnEntryThatStartsTheExecutable) {
  auto a = entry("/opt/veltrom/veltrom-desktop");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable().has_value());  // the folder is created
  EXPECT_EQ(a.is_enabled(), true);
  EXPECT_EQ(a.entry_path(), dir() / "Veltrom.desktop");
  EXPECT_EQ(read_file(a.entry_path()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Veltrom\n"
            "Comment=Veltrom startup script\n"
            "Exec=\"/opt/veltrom/veltrom-desktop\" \"--autostart\"\n"
            "StartupNotify=false\n"
            "Terminal=false\n");
  // GIO reads such an entry as a launchable application (it checks that the program exists).
  ASSERT_TRUE(entry("/bin/true").enable().has_value());
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(a.entry_path().c_str());
  ASSERT_NE(info, nullptr);
  g_object_unref(info);

  ASSERT_TRUE(a.disable().has_value());
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable().has_value());  // disabling twice is fine
}

TEST_F(XdgAutostartTest, EnablingAgainRewritesTheEntryForTheRunningExecutable) {
  ASSERT_TRUE(entry("/old/place/veltrom-desktop").enable().has_value());
  auto now = entry("/new/place/veltrom-desktop");
  ASSERT_TRUE(now.enable().has_value());
  auto text = read_file(now.entry_path());
  EXPECT_NE(text.find("Exec=\"/new/place/veltrom-desktop\" \"--autostart\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("/old/place"), std::string::npos);
}

TEST_F(XdgAutostartTest, EnabledStateFollowsTheEntryFile) {
  struct Case {
    const char* content;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
  };
  auto a = entry("/opt/veltrom");
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir());
    std::ofstream(a.entry_path()) << c.content;
    EXPECT_EQ(a.is_enabled(), c.enabled) << c.content;
  }
  // A folder in the entry's place is not an entry.
  std::filesystem::remove(a.entry_path());
  std::filesystem::create_directories(a.entry_path());
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_FALSE(a.enable().has_value());
}

TEST(XdgAutostartDir, FollowsXdgConfigHome) {
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(XdgAutostart::default_dir(), "/tmp/cfg/autostart");
  }
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    test::ScopedEnv home("HOME", "/home/ayse");
    EXPECT_EQ(XdgAutostart::default_dir(), "/home/ayse/.config/autostart");
  }
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    test::ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(XdgAutostart::default_dir(), "");
    XdgAutostart a("Veltrom", "/opt/veltrom", {}, XdgAutostart::default_dir());
    EXPECT_FALSE(a.is_enabled().has_value());
    EXPECT_FALSE(a.enable().has_value());
  }
}

}  // namespace
}  // namespace veltrom::platform
