// The tray icon as a notification-area host on the session bus sees and uses it.

#include <future>

#include "gui_harness.hpp"
#include "private_bus.hpp"
#include "shell_gtk/icon.hpp"
#include "support/temp_dir.hpp"
#include "tray_host.hpp"

namespace veltrom::test {
namespace {

// Runs `fn` on another thread while this one turns the main loop; D-Bus calls to objects of
// this process need the loop to be answered. The host's calls give up after the hang bound.
template <typename F>
auto off_main(F fn) {
  auto result = std::async(std::launch::async, std::move(fn));
  (void)pump_until("the tray host's call",
                   [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { private_session_bus(); }

  void SetUp() override {
    ensure_gtk();
    shell_ = std::make_unique<shell_gtk::GtkShell>(shell_gtk::ShellOptions{});
  }

  platform::TraySpec tray_def(bool with_icon) {
    platform::TraySpec s;
    s.id = "main-tray";
    s.tooltip = "Veltrom";
    if (with_icon) s.icon_png = std::string(shell_gtk::window_icon_png());
    s.items = {{"show", "Veltrom'i aç"}, {"quit", "Çıkış"}};
    s.click_item = "show";
    s.on_menu_event = [this](const std::string& id) { chosen_.push_back(id); };
    return s;
  }

  TrayHost host_;
  std::unique_ptr<shell_gtk::GtkShell> shell_;
  std::vector<std::string> chosen_;
};

TEST_F(TrayTest, HostSeesTheIconAndItsMenuAndClicksReachTheHandler) {
  ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
  ASSERT_TRUE(pump_until("the tray icon to register with the host", [&] { return !host_.items().empty(); }));
  auto item = host_.items().front();
  EXPECT_EQ(off_main([&] { return host_.string_property(item, "Id"); }), "main-tray");
  EXPECT_EQ(off_main([&] { return host_.string_property(item, "Title"); }), "Veltrom");
  EXPECT_EQ(off_main([&] { return host_.string_property(item, "Status"); }), "Active");
  EXPECT_EQ(off_main([&] { return host_.string_property(item, "IconName"); }), "main-tray");
  auto theme_path = off_main([&] { return host_.string_property(item, "IconThemePath"); });
  EXPECT_EQ(read_file(std::filesystem::path(theme_path) / "main-tray.png"), shell_gtk::window_icon_png());

  auto menu = off_main([&] { return host_.menu(item); });
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].second, "Veltrom'i aç");
  EXPECT_EQ(menu[1].second, "Çıkış");

  EXPECT_TRUE(off_main([&] { return host_.click(item, "Çıkış"); }));
  EXPECT_TRUE(becomes(
      "the items chosen", [&] { return chosen_.size(); }, 1u));
  EXPECT_TRUE(off_main([&] { return host_.secondary_activate(item); }));
  EXPECT_TRUE(becomes(
      "the items chosen", [&] { return chosen_.size(); }, 2u));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"quit", "show"}));

  // A second icon under the same id is refused; removing it ends its registration.
  EXPECT_FALSE(shell_->create_tray(tray_def(true)).has_value());
  EXPECT_TRUE(shell_->remove_tray("main-tray"));
  EXPECT_FALSE(shell_->remove_tray("main-tray"));
  EXPECT_FALSE(std::filesystem::exists(theme_path));
}

TEST_F(TrayTest, IconWithoutAnImageIsStillCreated) {
  ASSERT_TRUE(shell_->create_tray(tray_def(false)).has_value());
  EXPECT_TRUE(shell_->has_tray("main-tray"));
  shell_->activate_tray_item("main-tray", "show");
  EXPECT_EQ(chosen_, (std::vector<std::string>{"show"}));
}

TEST_F(TrayTest, TheEndOfTheRunRemovesEveryIconAndItsFile) {
  auto page_tray = tray_def(true);
  page_tray.id = "page-tray";
  ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
  ASSERT_TRUE(shell_->create_tray(std::move(page_tray)).has_value());
  ASSERT_TRUE(becomes(
      "the icons registered with the host", [&] { return host_.items().size(); }, 2u));
  std::vector<std::filesystem::path> folders;
  for (const auto& item : host_.items()) {
    folders.emplace_back(off_main([&] { return host_.string_property(item, "IconThemePath"); }));
    ASSERT_TRUE(std::filesystem::exists(folders.back()));
  }

  shell_->request_exit(0);
  EXPECT_EQ(shell_->run(nullptr), 0);
  EXPECT_FALSE(shell_->has_tray("main-tray"));
  EXPECT_FALSE(shell_->has_tray("page-tray"));
  for (const auto& folder : folders) EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

}  // namespace
}  // namespace veltrom::test
