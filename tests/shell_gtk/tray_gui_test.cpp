// The tray icon as a notification-area host on the session bus sees and uses it.

#include <future>
#include <optional>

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
    host_.emplace();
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

  std::optional<TrayHost> host_;  // the panel's tray host, running from the start unless a test ends it
  std::unique_ptr<shell_gtk::GtkShell> shell_;
  std::vector<std::string> chosen_;
};

TEST_F(TrayTest, HostSeesTheIconAndItsMenuAndClicksReachTheHandler) {
  ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
  ASSERT_TRUE(pump_until("the tray icon to register with the host", [&] { return !host_->items().empty(); }));
  auto item = host_->items().front();
  EXPECT_EQ(off_main([&] { return host_->string_property(item, "Id"); }), "main-tray");
  EXPECT_EQ(off_main([&] { return host_->string_property(item, "Title"); }), "Veltrom");
  EXPECT_EQ(off_main([&] { return host_->string_property(item, "Status"); }), "Active");
  EXPECT_EQ(off_main([&] { return host_->string_property(item, "IconName"); }), "main-tray");
  auto theme_path = off_main([&] { return host_->string_property(item, "IconThemePath"); });
  EXPECT_EQ(read_file(std::filesystem::path(theme_path) / "main-tray.png"), shell_gtk::window_icon_png());

  auto menu = off_main([&] { return host_->menu(item); });
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].second, "Veltrom'i aç");
  EXPECT_EQ(menu[1].second, "Çıkış");

  EXPECT_TRUE(off_main([&] { return host_->click(item, "Çıkış"); }));
  EXPECT_TRUE(becomes(
      "the items chosen", [&] { return chosen_.size(); }, 1u));
  EXPECT_TRUE(off_main([&] { return host_->secondary_activate(item); }));
  EXPECT_TRUE(becomes(
      "the items chosen", [&] { return chosen_.size(); }, 2u));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"quit", "show"}));

  // A second icon under the same id is refused; removing it ends its registration.
  EXPECT_FALSE(shell_->create_tray(tray_def(true)).has_value());
  EXPECT_TRUE(shell_->remove_tray("main-tray"));
  EXPECT_FALSE(shell_->remove_tray("main-tray"));
  EXPECT_FALSE(std::filesystem::exists(theme_path));
}

// The host reads an item as soon as it registers: the item is on the bus by then.
TEST_F(TrayTest, TheIconRegistersWithAHostPresentAtItsStartAndIsReadableAtOnce) {
  ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
  ASSERT_TRUE(becomes(
      "the Id the host read at the registration", [&] { return host_->ids_read_at_registration(); },
      std::vector<std::string>{"main-tray"}));
  EXPECT_EQ(host_->items().size(), 1u);
  EXPECT_EQ(shell_->internals().trays.at("main-tray")->stand_in, nullptr);
}

// A panel started after the program, or started again, gets the icon without a remake; until
// then the icon stands in the X system tray.
TEST_F(TrayTest, TheIconRegistersWithEachHostThatStartsLater) {
  host_.reset();
  ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
  auto& tray = *shell_->internals().trays.at("main-tray");
  ASSERT_TRUE(pump_until("the bus to tell that no host runs", [&] { return tray.host_known; }));
  EXPECT_FALSE(tray.host_present);
  EXPECT_NE(tray.stand_in, nullptr);

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    host_.emplace();
    ASSERT_TRUE(becomes(
        "the Id the host read at the registration", [&] { return host_->ids_read_at_registration(); },
        std::vector<std::string>{"main-tray"}));
    EXPECT_EQ(tray.stand_in, nullptr);
    auto item = host_->items().front();
    EXPECT_EQ(off_main([&] { return host_->string_property(item, "Status"); }), "Active");
    host_.reset();
    ASSERT_TRUE(pump_until("the host's end to be seen", [&] { return !tray.host_present; }));
  }
}

// The page removes its icon and makes it again under the same id, also while the host has not
// yet answered the first registration: the new icon registers and is the one the host reads.
TEST_F(TrayTest, AnIconMadeAgainUnderTheSameIdRegistersWhateverTheHostAnswersLate) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the host answers the first registration after the remake" : "the host answers at once");
    host_.emplace();
    if (late) host_->hold_registrations();
    ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
    ASSERT_TRUE(becomes(
        "the Id the host read at the registration", [&] { return host_->ids_read_at_registration(); },
        std::vector<std::string>{"main-tray"}));
    EXPECT_EQ(host_->held(), late ? 1u : 0u);

    ASSERT_TRUE(shell_->remove_tray("main-tray"));
    auto remade = tray_def(true);
    remade.tooltip = "Veltrom 2";
    ASSERT_TRUE(shell_->create_tray(std::move(remade)).has_value());
    ASSERT_TRUE(becomes(
        "the Ids the host read at the registrations", [&] { return host_->ids_read_at_registration(); },
        std::vector<std::string>{"main-tray", "main-tray"}));
    host_->answer_held();
    auto second = host_->items().back();
    EXPECT_EQ(off_main([&] { return host_->string_property(second, "Title"); }), "Veltrom 2");
    EXPECT_EQ(off_main([&] { return host_->string_property(second, "Status"); }), "Active");
    auto menu = off_main([&] { return host_->menu(second); });
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_TRUE(off_main([&] { return host_->click(second, "Veltrom'i aç"); }));
    EXPECT_TRUE(becomes(
        "the items chosen", [&] { return chosen_; }, std::vector<std::string>{"show"}));
    chosen_.clear();
    EXPECT_TRUE(shell_->remove_tray("main-tray"));
  }
}

// What the page changes of its icon (plugin:tray|set_*) is what the host reads next.
TEST_F(TrayTest, TheHostReadsWhatThePageChanges) {
  ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
  ASSERT_TRUE(pump_until("the tray icon to register with the host", [&] { return !host_->items().empty(); }));
  auto item = host_->items().front();
  auto& tray = *shell_->internals().trays.at("main-tray");
  shell_gtk::set_tray_item_title(tray, "Çevrim içi");
  shell_gtk::set_tray_item_label(tray, "3");
  shell_gtk::set_tray_item_icon(tray, "other", "/elsewhere");
  shell_gtk::set_tray_item_active(tray, false);
  const std::vector<std::pair<const char*, std::string>> read = {
      {"Title", "Çevrim içi"},         {"XAyatanaLabel", "3"}, {"IconName", "other"},
      {"IconThemePath", "/elsewhere"}, {"Status", "Passive"},
  };
  for (const auto& [property, value] : read) {
    EXPECT_EQ(off_main([&] { return host_->string_property(item, property); }), value) << property;
  }
  shell_gtk::set_tray_item_active(tray, true);
  EXPECT_EQ(off_main([&] { return host_->string_property(item, "Status"); }), "Active");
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
      "the icons registered with the host", [&] { return host_->items().size(); }, 2u));
  std::vector<std::filesystem::path> folders;
  for (const auto& item : host_->items()) {
    folders.emplace_back(off_main([&] { return host_->string_property(item, "IconThemePath"); }));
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
