// The updater plugin behind the page bridge: the page of "main" drives an update from a local
// https feed; other windows are refused before anything is fetched.

#include <sys/stat.h>

#include "app/updater.hpp"
#include "gui_harness.hpp"
#include "support/fake_service.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace veltrom::test {
namespace {

using nlohmann::json;

// The order of steps matters: refusals are tried first, while the feed's request count is still
// zero, and only then does "main" check and install.
TEST(UpdaterPlugin, TheMainPageUpdatesAndTheGameWindowMayNot) {
  ensure_gtk();
  TempDir dir;
  write_text(dir / "web/index.html", "<!doctype html><title>Veltrom</title>");
  write_text(dir / "bin/veltrom-desktop", "old build");
  write_text(dir / "package", "new build");
  std::filesystem::create_directory(dir / "tmp");

  // The signature covers the file `package`, while the feed serves its own copy of the text at
  // /pkg. Both must stay "new build", byte for byte, or the signature would not match the
  // download.
  MinisignKey release_key;
  FakeService feed;
  feed.on("GET", "/releases/kesto/latest.json",
          Reply::json(200, {{"version", "0.8.96"},
                            {"platforms",
                             {{"linux-x86_64",
                               {{"url", feed.base_url() + "/pkg"},
                                {"signature", text::base64_encode(release_key.sign(dir / "package", "0.8.96"))}}}}}}));
  feed.on("GET", "/pkg", Reply::text(200, "new build", "application/octet-stream"));

  app::UpdaterSettings settings;
  settings.endpoints = {feed.base_url() + "/releases/kesto/latest.json"};
  settings.pubkey = release_key.public_key_base64();
  // In semantic versioning a pre-release ranks below its release, so 0.8.96 from the feed is newer
  // than 0.8.96-beta.
  settings.current_version = "0.8.96-beta";
  settings.target = "linux-x86_64";
  settings.executable = dir / "bin/veltrom-desktop";
  settings.trust_anchors = FakeService::ca_pem();
  settings.temp_root = dir / "tmp";

  // The shell takes its invoke handler at construction, so the dispatch exists first and is
  // attached to the shell afterwards.
  ShellDispatch commands;
  app::register_updater_plugin(commands.table, std::make_shared<app::Updater>(settings));
  shell_gtk::ShellOptions options;
  options.assets = std::make_shared<assets::FolderAssetProvider>(dir / "web");
  options.invoke = commands.invoke();
  shell_gtk::GtkShell shell(std::move(options));
  commands.attach(shell);
  // Both windows share every option but the label, so the different answers below come from the
  // label alone.
  for (const char* label : {"main", "okey-game"}) {
    auto w = shell_gtk::main_window_options();
    w.label = label;
    w.visible = true;
    ASSERT_TRUE(shell.create_window(w).has_value());
    ASSERT_TRUE(wait_loaded(shell, label));
  }

  // No check has run yet, so rid 1 stands for no offer; the expected error is the ACL refusal, not
  // a complaint about the rid.
  for (const char* cmd : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                          "plugin:updater|download_and_install"}) {
    EXPECT_EQ(page_invoke(shell, "okey-game", cmd, {{"rid", 1}}),
              json({{"err", std::string("Command ") + cmd + " not allowed by ACL"}}));
  }
  EXPECT_EQ(feed.request_count(), 0u);

  json offer = page_invoke(shell, "main", "plugin:updater|check");
  ASSERT_TRUE(offer.contains("ok") && offer["ok"].is_object()) << offer.dump();
  EXPECT_EQ(offer["ok"]["version"], "0.8.96");
  EXPECT_EQ(offer["ok"]["currentVersion"], "0.8.96-beta");
  // The rid from the check's answer ties this call to that offer.
  EXPECT_EQ(page_invoke(shell, "main", "plugin:updater|download_and_install", {{"rid", offer["ok"]["rid"]}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(read_file(dir / "bin/veltrom-desktop"), "new build");
}

}  // namespace
}  // namespace veltrom::test
