// The main window as the application defines it, and the window operations the back end uses,
// on real GTK windows.

#include <algorithm>

#include "commands/window_cmds.hpp"
#include "gui_harness.hpp"
#include "shell_gtk/icon.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

using shell_gtk::GtkShell;

struct Geometry {
  int x, y, width, height;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gtk();
    write_text(dir_ / "index.html", "<!doctype html><title>page</title>");
    shell_gtk::ShellOptions options;
    options.assets = std::make_shared<assets::FolderAssetProvider>(dir_.path());
    options.window_icon_png = std::string(shell_gtk::window_icon_png());
    shell_ = std::make_unique<GtkShell>(std::move(options));
    auto created = shell_->create_window(shell_gtk::main_window_options());
    ASSERT_TRUE(created.has_value());
    window_ = *created;
  }

  GtkWidget* widget() { return shell_gtk::find_view(*shell_, "main")->window; }

  // Where the X server has the window, once it is mapped.
  std::optional<Geometry> geometry() {
    GdkWindow* w = gtk_widget_get_window(widget());
    if (w == nullptr || !gdk_window_is_viewable(w)) return std::nullopt;
    Geometry g{};
    gdk_window_get_geometry(w, nullptr, nullptr, &g.width, &g.height);
    gdk_window_get_origin(w, &g.x, &g.y);
    return g;
  }

  ::testing::AssertionResult mapped() {
    return pump_until("the main window to be mapped", [&] { return geometry().has_value(); });
  }

  // The window mapped at `want`.
  ::testing::AssertionResult placed_at(const Geometry& want) {
    return becomes(
        "the main window's place and size", [&] { return geometry(); }, std::optional(want));
  }

  // The window mapped at this size, wherever it is.
  ::testing::AssertionResult sized(int width, int height) {
    return becomes(
        "the main window's size",
        [&] {
          auto g = geometry();
          return g ? std::optional(std::pair(g->width, g->height)) : std::nullopt;
        },
        std::optional(std::pair(width, height)));
  }

  // Where centring puts a window of this size on the screen as it is: in the middle of the work
  // area, but with the top left corner kept on it along a side where the window is the larger.
  Geometry centred(int width, int height) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    auto start = [](int from, int room, int size) { return from + std::max(0, (room - size) / 2); };
    return Geometry{start(area.x, area.width, width), start(area.y, area.height, height), width, height};
  }

  TempDir dir_;
  std::unique_ptr<GtkShell> shell_;
  std::shared_ptr<platform::Window> window_;
};

TEST_F(WindowTest, MainWindowStartsHiddenFramelessFixedAndTitled) {
  EXPECT_EQ(window_->label(), "main");
  EXPECT_EQ(window_->is_visible(), false);
  EXPECT_EQ(window_->title(), "Veltrom");
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(widget())));
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(widget())));
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(widget()));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 64);
  EXPECT_EQ(shell_->main_window()->label(), "main");
  EXPECT_EQ(shell_->window("okey-game"), nullptr);

  ASSERT_TRUE(window_->show().has_value());
  EXPECT_EQ(window_->is_visible(), true);
  EXPECT_TRUE(placed_at(centred(520, 360)));
}

TEST_F(WindowTest, SplashSequenceGivesTheFullSizeResizableWindow) {
  ASSERT_TRUE(window_->show().has_value());
  ASSERT_TRUE(sized(520, 360));
  ASSERT_TRUE(window_->set_resizable(true).has_value());
  ASSERT_TRUE(window_->set_min_size(900, 620).has_value());
  ASSERT_TRUE(window_->set_size(1000, 700).has_value());
  ASSERT_TRUE(window_->center().has_value());
  EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(widget())));
  EXPECT_TRUE(placed_at(centred(1000, 700)));

  // Below the minimum size the window does not go.
  ASSERT_TRUE(window_->set_size(400, 300).has_value());
  EXPECT_TRUE(sized(900, 620));
}

TEST_F(WindowTest, WindowCommandsOnTheRealWindow) {
  ASSERT_TRUE(window_->show().has_value());
  ASSERT_TRUE(sized(520, 360));
  // Whether the window has the focus depends on the X server; the rest is fixed.
  auto state = nlohmann::json::parse(commands::window_get_state(shell_.get()).value_or("null"));
  state.erase("focused");
  EXPECT_EQ(state.dump(), R"({"label":"main","maximized":false,"minimized":false,"title":"Veltrom","visible":true})");
  EXPECT_EQ(commands::window_splash_done(shell_.get()).value_or("error"), "null");
  // 1440 x 900 is wider than the test screens (the run script's 1280 x 800, xvfb-run's 1280 x
  // 1024): centring keeps its left edge on the screen, and centres it where there is room.
  EXPECT_TRUE(placed_at(centred(1440, 900)));
  EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(widget())));
  EXPECT_EQ(commands::window_close(shell_.get()).value_or("error"), "null");
  EXPECT_EQ(window_->is_visible(), false);
}

TEST_F(WindowTest, HideShowAndAlwaysOnTop) {
  ASSERT_TRUE(window_->show().has_value());
  ASSERT_TRUE(mapped());
  ASSERT_TRUE(window_->set_always_on_top(true).has_value());
  EXPECT_EQ(window_->is_always_on_top(), true);
  ASSERT_TRUE(window_->set_always_on_top(false).has_value());
  EXPECT_EQ(window_->is_always_on_top(), false);
  ASSERT_TRUE(window_->hide().has_value());
  EXPECT_EQ(window_->is_visible(), false);
  EXPECT_EQ(window_->is_minimized(), false);
  EXPECT_EQ(window_->is_maximized(), false);
}

TEST(WindowSettings, WithoutHardwareAccelerationWebViewsRenderInSoftware) {
  ensure_gtk();
  for (bool accelerated : {true, false}) {
    shell_gtk::ShellOptions options;
    options.hardware_acceleration = accelerated;
    shell_gtk::GtkShell shell(std::move(options));
    ASSERT_TRUE(shell.create_window(shell_gtk::main_window_options()).has_value());
    WebKitSettings* settings = webkit_web_view_get_settings(shell_gtk::find_view(shell, "main")->view);
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
              !accelerated);
  }
}

// The icon that windows carry is the one the installation puts in the icon theme.
TEST(WindowIcon, TheInstalledIconIsTheWindowIcon) {
  EXPECT_EQ(read_file(std::filesystem::path(VELTROM_SOURCE_DIR) / "data" / "tr.veltrom.desktop.kesto.png"),
            shell_gtk::window_icon_png());
}

// An icon that cannot be read: a warning names the error, and windows (and the tray icon, which
// takes the shell's icon) go without one.
TEST(WindowIcon, AnUnreadableIconIsLeftOutWithAWarning) {
  ensure_gtk();
  const auto mark = LogCapture::get().size();
  shell_gtk::ShellOptions options;
  options.window_icon_png = std::string("\x89PNG not quite");
  shell_gtk::GtkShell shell(std::move(options));
  EXPECT_FALSE(shell.options().window_icon_png.has_value());
  const std::string log = LogCapture::get().since(mark);
  const std::string warning =
      " WARN veltrom_shell: failed to load the default window icon from the application icon resource: ";
  const auto at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log[at + warning.size()], '\n') << "the error is named: " << log;
  ASSERT_TRUE(shell.create_window(shell_gtk::main_window_options()).has_value());
  EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(shell_gtk::find_view(shell, "main")->window)), nullptr);
}

TEST_F(WindowTest, HandlesOfADestroyedWindowReportItGone) {
  auto handle = shell_->main_window();
  gtk_widget_destroy(widget());
  EXPECT_EQ(shell_->main_window(), nullptr);
  EXPECT_EQ(handle->hide(), std::unexpected(std::string("window not found")));
  EXPECT_EQ(handle->is_visible(), std::unexpected(std::string("window not found")));
  // A new window under the same label is not reached through the old handle.
  ASSERT_TRUE(shell_->create_window(shell_gtk::main_window_options()).has_value());
  EXPECT_FALSE(handle->show().has_value());
  EXPECT_TRUE(shell_->main_window()->show().has_value());
}

}  // namespace
}  // namespace veltrom::test
