// The set-up step on the real shell: an autostart launch keeps the main window on top for three
// seconds.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/setup.hpp"
#include "core/fault.hpp"
#include "gui_harness.hpp"
#include "platform/autostart.hpp"
#include "private_bus.hpp"
#include "support/temp_dir.hpp"
#include "tray_host.hpp"

namespace veltrom::test {
namespace {

using namespace std::chrono_literals;

// The wait of the always-on-top period, held until the test ends it: what it was asked to wait.
// Shared with the thread that waits, which a test that gave up early leaves waiting.
class HeldPeriod {
 public:
  std::function<void(std::chrono::milliseconds)> wait() {
    return [self = shared_](std::chrono::milliseconds period) {
      std::unique_lock lock(self->mu);
      self->asked.push_back(period);
      self->cv.wait(lock, [&] { return self->over; });
    };
  }
  std::vector<std::chrono::milliseconds> asked() {
    std::lock_guard lock(shared_->mu);
    return shared_->asked;
  }
  void end() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->over = true;
    }
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::milliseconds> asked;
    bool over = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A shell serving a one-line page from `dir`, with its main window made (hidden, as the shell
// makes it at a start).
std::unique_ptr<shell_gtk::GtkShell> shell_with_main_window(const TempDir& dir) {
  write_text(dir / "index.html", "<!doctype html><title>page</title>");
  shell_gtk::ShellOptions options;
  options.assets = std::make_shared<assets::FolderAssetProvider>(dir.path());
  auto shell = std::make_unique<shell_gtk::GtkShell>(std::move(options));
  EXPECT_TRUE(shell->create_window(shell_gtk::main_window_options()).has_value());
  return shell;
}

// The window goes on top at once and leaves it when a wait of three seconds is over, and not
// before: with the period's wait held, the window stays on top whatever the loop runs meanwhile;
// once it is over, the window leaves the top with no other wait before it. On the system's own
// clock it leaves no sooner than three seconds after the start.
TEST(SetupOnTheShell, AutostartLaunchKeepsTheMainWindowOnTopForThreeSeconds) {
  ensure_gtk();
  TempDir dir;
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the period's wait held by the test" : "the system's clock");
    auto made = shell_with_main_window(dir);
    auto& shell = *made;
    auto main = shell.main_window();
    ASSERT_NE(main, nullptr);

    platform::MemoryAutostart autostart;
    app::SetupInputs inputs;
    inputs.autostart = &autostart;
    inputs.args = {"veltrom-desktop", "--autostart"};
    HeldPeriod period;
    if (held) inputs.wait_topmost_period = period.wait();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(app::app_setup(shell, inputs).has_value());
    EXPECT_TRUE(shell.has_tray("main-tray"));
    EXPECT_EQ(main->is_visible(), true);
    EXPECT_EQ(main->is_always_on_top(), true);

    if (held) {
      ASSERT_TRUE(pump_until("the period's wait to begin", [&] { return !period.asked().empty(); }));
      EXPECT_EQ(period.asked(), std::vector<std::chrono::milliseconds>{3000ms});
      // What the loop has to run meanwhile, run (within the hang bound, should it never be idle).
      const auto deadline = std::chrono::steady_clock::now() + kHangBound;
      while (g_main_context_iteration(nullptr, FALSE) && std::chrono::steady_clock::now() < deadline) {
      }
      EXPECT_TRUE(main->is_always_on_top().value_or(false)) << "no longer on top while the period lasts";
      period.end();
    }
    ASSERT_TRUE(becomes(
        "the main window's always-on-top", [&] { return main->is_always_on_top().value_or(true); }, false));
    if (held) {
      EXPECT_EQ(period.asked(), std::vector<std::chrono::milliseconds>{3000ms});
    } else {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 3000ms);
    }
  }
}

// A left click on the tray icon, which hosts report as the item's activation, brings the hidden
// main window back, as the menu's "Veltrom'i aç" does.
TEST(SetupOnTheShell, ALeftClickOnTheTrayIconShowsTheHiddenMainWindow) {
  private_session_bus();
  ensure_gtk();
  TrayHost host;
  TempDir dir;
  auto shell = shell_with_main_window(dir);
  app::SetupInputs inputs;
  inputs.args = {"veltrom-desktop"};
  ASSERT_TRUE(app::app_setup(*shell, inputs).has_value());
  auto main = shell->main_window();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(pump_until("the tray icon to register with the host", [&] { return !host.items().empty(); }));
  const auto item = host.items().front();

  for (const char* way : {"Activate", "Veltrom'i aç"}) {
    SCOPED_TRACE(way);
    ASSERT_TRUE(main->hide().has_value());
    ASSERT_TRUE(becomes(
        "the main window's visibility", [&] { return main->is_visible().value_or(true); }, false));
    if (std::string_view(way) == "Activate") {
      EXPECT_TRUE(off_main([&] { return host.click_icon(item, "Activate"); }));
    } else {
      EXPECT_TRUE(off_main([&] { return host.click(item, way); }));
    }
    EXPECT_TRUE(becomes(
        "the main window's visibility", [&] { return main->is_visible().value_or(false); }, true));
  }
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
