// The set-up step on the real shell: an autostart launch keeps the main window on top for three
// seconds.

#include "app/setup.hpp"
#include "core/fault.hpp"
#include "gui_harness.hpp"
#include "platform/autostart.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

using namespace std::chrono_literals;

TEST(SetupOnTheShell, AutostartLaunchKeepsTheMainWindowOnTopForThreeSeconds) {
  ensure_gtk();
  TempDir dir;
  write_text(dir / "index.html", "<!doctype html><title>page</title>");
  shell_gtk::ShellOptions options;
  options.assets = std::make_shared<assets::FolderAssetProvider>(dir.path());
  shell_gtk::GtkShell shell(std::move(options));
  ASSERT_TRUE(shell.create_window(shell_gtk::main_window_options()).has_value());
  auto main = shell.main_window();

  platform::MemoryAutostart autostart;
  app::SetupInputs inputs;
  inputs.autostart = &autostart;
  inputs.args = {"veltrom-desktop", "--autostart"};
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(app::app_setup(shell, inputs).has_value());
  EXPECT_TRUE(shell.has_tray("main-tray"));
  EXPECT_EQ(main->is_visible(), true);
  EXPECT_EQ(main->is_always_on_top(), true);

  // Still on top at a moment inside the three seconds, when the loop, slowed by a loaded machine,
  // gets there in time.
  pump_for(2500ms);
  const auto looked = std::chrono::steady_clock::now() - started;
  const auto on_top = main->is_always_on_top();
  if (looked < 3000ms) {
    EXPECT_EQ(on_top, true) << std::chrono::duration_cast<std::chrono::milliseconds>(looked).count() << " ms";
  }
  // Seen cleared no sooner than it was cleared, which is not before the three seconds.
  EXPECT_TRUE(pump_until("the main window to leave the top", [&] { return main->is_always_on_top() == false; }));
  auto cleared = std::chrono::steady_clock::now() - started;
  EXPECT_GE(cleared, 3000ms);
}

// A set-up step that fails stops the start with the program fault, which carries the place it
// was raised (the panic report shows it).
TEST(SetupOnTheShell, AFailedSetupIsAProgramFaultWithItsPlace) {
  ensure_gtk();
  shell_gtk::GtkShell shell(shell_gtk::ShellOptions{});
  try {
    shell.run([]() -> std::expected<void, std::string> { return std::unexpected(std::string("no tray")); });
    ADD_FAILURE() << "the run went on";
  } catch (const core::ProgramFault& fault) {
    EXPECT_STREQ(fault.what(), "Failed to setup app: no tray");
    EXPECT_TRUE(std::string_view(fault.where().file_name()).ends_with("shell.cpp")) << fault.where().file_name();
    EXPECT_GT(fault.where().line(), 0u);
  }
}

}  // namespace
}  // namespace veltrom::test
