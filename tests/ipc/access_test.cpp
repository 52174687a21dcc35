// The command access table applied by veltrom-ipc to plugin commands, by the request's window.

#include <gtest/gtest.h>

#include "config/expected_grants.hpp"
#include "json/write.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

// Sends commands to a running veltrom-ipc as JSON lines and tells from the answers whether the
// access table let them through. The fixture starts a process with an app data folder of its own
// for each test; run() numbers the requests, sends them and returns the answers in the same order.
// One test goes through the expected grants for six window labels, the other compares chosen
// answers. The helpers quote names for the request lines and build the refusal text to compare
// with.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

class IpcAccess : public testing::Test {
 protected:
  // Sends every line at once, then collects the answers in order.
  std::vector<json::Value> run(const std::vector<std::string>& requests) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      std::string line = requests[i];
      // Puts the id right after the opening brace: {"cmd":"a"} becomes {"id":1,"cmd":"a"}. The
      // comma it adds means that a request must have at least one member.
      line.insert(1, "\"id\":" + std::to_string(i + 1) + ",");
      ipc_.send(line);
    }
    std::vector<json::Value> out;
    // Answers are fetched by id, which ties out[i] to requests[i].
    for (std::size_t i = 0; i < requests.size(); ++i) out.push_back(ipc_.answer(static_cast<std::int64_t>(i + 1)));
    return out;
  }

  // Must come before ipc_, which gets the path when it is built; the folder also outlives the
  // process that uses it.
  TempDir appdata_;
  IpcProcess ipc_{{.env = {{"APPDATA", appdata_.path().string()}}}};
};

TEST_F(IpcAccess, EveryGrantIsAppliedToTheRequestsWindow) {
  auto grants = expected_grants();
  // The last two labels are near misses, one by case and one by a longer name, so a comparison
  // that ignores case or looks at the beginning alone would fail.
  std::vector<std::string> labels = {"main", "okey-game", "notify-popup", "voice-overlay", "Main", "okey-game2"};
  struct Probe {
    std::string command, window;
    bool allowed;
  };
  std::vector<Probe> probes;
  std::vector<std::string> lines;
  for (const auto& [command, windows] : grants) {
    for (const auto& label : labels) {
      bool allowed = false;
      // One matching letter is enough, and a grant without letters allows no window.
      for (char w : windows) allowed = allowed || kLabels.at(w) == label;
      probes.push_back({command, label, allowed});
      // Arguments that no command accepts: a refusal must come before any of them is read.
      lines.push_back("{\"cmd\":" + json_text(command) + ",\"window\":" + json_text(label) + ",\"bytes\":true}");
    }
  }
  auto answers = run(lines);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const json::Value* err = answers[i].find("err");
    // An error about the bad arguments is not a refusal: it shows that the call got past the
    // access check.
    bool refused = err != nullptr && err->as_string() == refusal(probes[i].command);
    EXPECT_EQ(refused, !probes[i].allowed)
        << probes[i].command << " from " << probes[i].window << ": " << json::to_compact(answers[i]);
  }
}

TEST_F(IpcAccess, GrantedCommandsRunAndOwnCommandsAreNeverTested) {
  struct Case {
    std::string request, expected;
  };
  // `expected` is a part of the compact answer, so the id can be left out. The second row names no
  // window and is answered all the same. The channel command is reported as not found, even from
  // an unknown window, because the table is not applied to it; the last two rows show the same for
  // the program's own commands.
  const Case cases[] = {
      {R"({"cmd":"plugin:app|version","window":"okey-game"})", R"("ok":"0.8.96-beta")"},
      {R"({"cmd":"plugin:app|name"})", R"("ok":"Veltrom")"},
      {R"({"cmd":"plugin:app|identifier","window":"main"})", R"("ok":"tr.veltrom.desktop.kesto")"},
      {R"({"cmd":"plugin:app|version","window":"notify-popup"})",
       R"("err":"Command plugin:app|version not allowed by ACL")"},
      {R"({"cmd":"plugin:app|app_hide","window":"main"})", R"("err":"Command plugin:app|app_hide not allowed by ACL")"},
      {R"({"cmd":"plugin:notification|notify","window":"okey-game","args":{"title":"x"}})",
       R"("err":"Command plugin:notification|notify not allowed by ACL")"},
      {R"({"cmd":"plugin:menu|new","window":"okey-game"})",
       R"("err":"not supported on this platform: plugin:menu|new")"},
      {R"({"cmd":"plugin:path|join","window":"okey-game","args":{"paths":["a","b/../c"]}})", R"("ok":"a/c")"},
      {R"({"cmd":"plugin:path|join","window":"okey-game","args":{"paths":"a"}})",
       R"("err":"invalid args `paths` for command `plugin:path|join`: invalid type: string \"a\", expected a sequence")"},
      {R"({"cmd":"plugin:event|emit","window":"voice-overlay","args":{"event":"tick","payload":{"n":1}}})",
       R"("ok":null)"},
      {R"({"cmd":"plugin:__KESTO_CHANNEL__|fetch","window":"nobody"})",
       R"("err":"Command plugin:__KESTO_CHANNEL__|fetch not found")"},
      {R"({"cmd":"window_close","window":"Main"})", R"("ok":null)"},
      {R"({"cmd":"app_get_hardware_acceleration","window":"some-other-window"})", R"("ok":true)"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.request);
  auto answers = run(lines);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string got = json::to_compact(answers[i]);
    EXPECT_NE(got.find(cases[i].expected), std::string::npos) << cases[i].request << " -> " << got;
  }
  // The page's emit goes out as an event line.
  bool seen = false;
  // Events carry no id and so are not among the answers; they are searched for separately.
  for (const auto& e : ipc_.events()) seen = seen || json::to_compact(e) == R"({"event":"tick","payload":{"n":1}})";
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace veltrom::test
