#include <gtest/gtest.h>

#include <unistd.h>

#include "app/plugin_call.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::app {
namespace {

TEST(PortablePlugins, PathCommands) {
  test::PluginCalls call;
  struct Case {
    std::string command, args, expected;
  };
  const Case cases[] = {
      {"basename", R"({"path":"/a/b/c.txt"})", R"("c.txt")"},
      {"basename", R"({"path":"/a/b/c.txt","ext":".txt"})", R"("c")"},
      {"basename", R"({"path":"/a/b/c.txt","ext":".png"})", R"("c.txt")"},
      {"basename", R"({"path":"a/b/"})", R"("b")"},
      {"basename", R"({"path":"/"})", "err: could not get the base name of /"},
      {"dirname", R"({"path":"/a/b/c.txt"})", R"("/a/b")"},
      {"dirname", R"({"path":"c.txt"})", R"(".")"},
      {"dirname", R"({"path":"/"})", "err: could not get the directory name of /"},
      {"extname", R"({"path":"x/archive.tar.gz"})", R"("gz")"},
      {"extname", R"({"path":"x/README"})", "err: could not get the extension of x/README"},
      {"is_absolute", R"({"path":"/etc"})", "true"},
      {"is_absolute", R"({"path":"etc"})", "false"},
      {"join", R"({"paths":["a","b","../c","d/"]})", R"("a/c/d")"},
      {"join", R"({"paths":["a","/abs","x"]})", R"("/abs/x")"},
      {"join", R"({"paths":[]})", R"(".")"},
      {"normalize", R"({"path":"/a/./b/../c//d/"})", R"("/a/c/d")"},
      {"normalize", R"({"path":""})", R"(".")"},
      {"resolve", R"({"paths":["/x","y/..","z"]})", R"("/x/z")"},
      {"resolve_directory", R"({"directory":"nowhere"})", "err: unknown directory nowhere"},
      {"resolve_directory", R"({"directory":"home","path":"/etc"})", "err: the path must be relative: /etc"},
      {"join", R"({"paths":[1]})",
       "err: invalid args `paths` for command `plugin:path|join`: invalid type: integer `1`, expected a string"},
      {"dirname", R"({})",
       "err: invalid args `path` for command `plugin:path|dirname`: command plugin:path|dirname missing required "
       "key path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("plugin:path|" + c.command, c.args), c.expected) << c.command << " " << c.args;
  }
}

TEST(PortablePlugins, DirectoriesFollowTheEnvironment) {
  test::TempDir tmp;
  std::string base = tmp.path().string();
  test::ScopedEnv config("XDG_CONFIG_HOME", (base + "/cfg").c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (base + "/data").c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", (base + "/cache").c_str());
  test::ScopedEnv appdata("APPDATA", (base + "/roaming").c_str());
  test::ScopedEnv home("HOME", (base + "/home").c_str());
  test::PluginCalls call;
  struct Case {
    std::string directory, path, expected;
  };
  const Case cases[] = {
      {"home", "", base + "/home"},
      {"config", "x.json", base + "/cfg/x.json"},
      {"appConfig", "", base + "/cfg/tr.veltrom.desktop.kesto"},
      {"appData", "logs/../veltrom.log", base + "/roaming/tr.veltrom.desktop.kesto/veltrom.log"},
      {"appLocalData", "", base + "/data/tr.veltrom.desktop.kesto"},
      {"appCache", "", base + "/cache/tr.veltrom.desktop.kesto"},
  };
  for (const auto& c : cases) {
    std::string args = R"({"directory":")" + c.directory + R"(","path":")" + c.path + R"("})";
    EXPECT_EQ(call("plugin:path|resolve_directory", args), "\"" + c.expected + "\"") << c.directory;
  }
}

TEST(PortablePlugins, AppCommandsAnswerTheIdentity) {
  test::PluginCalls call;
  struct Case {
    std::string command, args, expected;
  };
  const Case cases[] = {
      {"plugin:app|version", "{}", R"("0.8.96-beta")"},
      {"plugin:app|name", "{}", R"("Veltrom")"},
      {"plugin:app|identifier", "null", R"("tr.veltrom.desktop.kesto")"},
      {"plugin:app|kesto_version", "{}", R"("2.0.0")"},
      {"plugin:app|supports_multiple_windows", "{}", "true"},
      {"plugin:app|bundle_type", "{}", "null"},
      {"plugin:app|register_listener", R"({"event":"back-button","handler":1})", "1"},
      {"plugin:app|remove_listener", R"({"event":"back-button","id":1})", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args, "okey-game"), c.expected) << c.command;
}

TEST(PortablePlugins, UnsupportedCommandsAnswerAtOnceButOnlyWhereGranted) {
  test::PluginCalls call;
  for (std::string_view command : unsupported_plugin_commands()) {
    EXPECT_EQ(call(command, "[1,2]"), "err: not supported on this platform: " + std::string(command));
    EXPECT_EQ(call(command, "{}", "voice-overlay"), "err: Command " + std::string(command) + " not allowed by ACL");
  }
  EXPECT_EQ(unsupported_plugin_commands().size(), 40u);
}

TEST(PortablePlugins, EventPluginNumbersSubscriptionsAndChecksItsArguments) {
  test::PluginCalls call;
  struct Case {
    std::string command, args, expected;
  };
  const Case cases[] = {
      {"plugin:event|listen", R"({"event":"okey-seat-view"})", "1"},
      {"plugin:event|listen", R"({"event":"ptt-state"})", "2"},
      {"plugin:event|unlisten", R"({"event":"ptt-state","eventId":2})", "null"},
      {"plugin:event|emit", R"({"event":"tick","payload":{"n":1}})", "null"},
      {"plugin:event|emit_to", R"({"event":"tick","target":{"kind":"WebviewWindow","label":"main"}})", "null"},
      {"plugin:event|listen", R"({"event":"a b"})",
       "err: invalid args `event` for command `plugin:event|listen`: event names may hold only letters, digits and "
       "- / : _"},
      {"plugin:event|unlisten", R"({"event":"tick","eventId":"2"})",
       "err: invalid args `eventId` for command `plugin:event|unlisten`: invalid type: string \"2\", expected i32"},
      {"plugin:event|emit_to", R"({"event":"tick","target":7})",
       "err: invalid args `target` for command `plugin:event|emit_to`: expected a window label"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args;
}

}  // namespace
}  // namespace veltrom::app
