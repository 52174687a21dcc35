// The tray icon as a notification-area host on the session bus sees and uses it.

#include <dlfcn.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "gui_harness.hpp"
#include "private_bus.hpp"
#include "shell_gtk/icon.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray_host.hpp"

// flock() as the C library has it, unless a test has it refuse exclusive locks with an error of
// its choice (RefusedFlock): the program's calls in this test program reach this one.
namespace {
std::atomic<int> flock_refusal{0};
}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
  using Flock = int (*)(int, int);
  static const auto real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  if (const int refusal = flock_refusal.load(); refusal != 0 && (operation & LOCK_EX) != 0) {
    errno = refusal;
    return -1;
  }
  return real(fd, operation);
}

namespace veltrom::test {
namespace {

// Exclusive locks are refused with `error` while it lives.
class RefusedFlock {
 public:
  explicit RefusedFlock(int error) { flock_refusal = error; }
  ~RefusedFlock() { flock_refusal = 0; }
  RefusedFlock(const RefusedFlock&) = delete;
  RefusedFlock& operator=(const RefusedFlock&) = delete;
};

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
  // The hover text, as the host shows it; a left click is the item's own, not the menu's.
  EXPECT_TRUE(becomes(
      "the hover text the host shows", [&] { return host_->shown(item, "ToolTip"); }, std::string("Veltrom")));
  GVariant* is_menu = off_main([&] { return host_->property(item, "ItemIsMenu"); });
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  EXPECT_TRUE(item.path.starts_with("/tr/veltrom/")) << item.path;
  auto theme_path = off_main([&] { return host_->string_property(item, "IconThemePath"); });
  EXPECT_EQ(read_file(std::filesystem::path(theme_path) / "main-tray.png"), shell_gtk::window_icon_png());

  auto menu = off_main([&] { return host_->menu(item); });
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].second, "Veltrom'i aç");
  EXPECT_EQ(menu[1].second, "Çıkış");

  // The menu's entries do what they say; a left click on the icon (the host's Activate) shows
  // the window; a middle click (SecondaryActivate, answered before the Activate) chooses nothing.
  EXPECT_TRUE(off_main([&] { return host_->click(item, "Çıkış"); }));
  EXPECT_TRUE(becomes(
      "the items chosen", [&] { return chosen_.size(); }, 1u));
  EXPECT_TRUE(off_main([&] { return host_->click_icon(item, "SecondaryActivate"); }));
  EXPECT_TRUE(off_main([&] { return host_->click_icon(item, "Activate"); }));
  EXPECT_TRUE(becomes(
      "the items chosen", [&] { return chosen_.size(); }, 2u));
  EXPECT_EQ(chosen_, (std::vector<std::string>{"quit", "show"}));

  // A right click that the host leaves to the item opens the menu where the host says.
  auto& tray = *shell_->internals().trays.at("main-tray");
  EXPECT_TRUE(off_main([&] { return host_->click_icon(item, "ContextMenu", 40, 30); }));
  EXPECT_TRUE(becomes(
      "the tray menu shown", [&] { return static_cast<bool>(gtk_widget_get_mapped(tray.menu)); }, true));
  gtk_menu_popdown(GTK_MENU(tray.menu));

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
    EXPECT_TRUE(becomes(
        "the stand-in to give way", [&] { return tray.stand_in == nullptr; }, true));
    auto item = host_->items().front();
    EXPECT_EQ(off_main([&] { return host_->string_property(item, "Status"); }), "Active");
    host_.reset();
    ASSERT_TRUE(pump_until("the host's end to be seen", [&] { return !tray.host_present; }));
  }
}

// The page removes its icon and makes it again under the same id, also while the host has not
// yet answered the first registration. The host keeps the item it took first (same bus name and
// path) and takes no second registration of it: the new icon is shown all the same, with what it
// is now, not what the host last read of the removed one (hidden as it went).
TEST_F(TrayTest, AnIconMadeAgainUnderTheSameIdIsShownByAHostThatKeepsItsFirstRegistration) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "the host answers the first registration after the remake" : "the host answers at once");
    host_.emplace();
    if (late) host_->hold_registrations();
    ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
    ASSERT_TRUE(becomes(
        "the Id the host read at the registration", [&] { return host_->ids_read_at_registration(); },
        std::vector<std::string>{"main-tray"}));
    EXPECT_EQ(host_->held(), late ? 1u : 0u);
    const auto item = host_->items().front();
    ASSERT_TRUE(becomes(
        "the status the host shows", [&] { return host_->shown(item, "Status"); }, std::string("Active")));

    ASSERT_TRUE(shell_->remove_tray("main-tray"));
    ASSERT_TRUE(becomes(
        "the status the host shows of the removed icon", [&] { return host_->shown(item, "Status"); },
        std::string("Passive")));
    auto remade = tray_def(true);
    remade.tooltip = "Veltrom 2";
    ASSERT_TRUE(shell_->create_tray(std::move(remade)).has_value());
    auto& tray = *shell_->internals().trays.at("main-tray");
    ASSERT_TRUE(pump_until("the remade icon to be taken by the host", [&] { return tray.registered; }));
    host_->answer_held();
    ASSERT_EQ(host_->items().size(), 1u);
    EXPECT_EQ(host_->items().front().path, item.path);
    EXPECT_TRUE(becomes(
        "the status the host shows", [&] { return host_->shown(item, "Status"); }, std::string("Active")));
    EXPECT_TRUE(becomes(
        "the title the host shows", [&] { return host_->shown(item, "Title"); }, std::string("Veltrom 2")));
    EXPECT_TRUE(becomes(
        "the hover text the host shows", [&] { return host_->shown(item, "ToolTip"); }, std::string("Veltrom 2")));
    EXPECT_TRUE(becomes(
        "the icon the host shows", [&] { return host_->shown(item, "IconName"); }, std::string("main-tray")));
    auto menu = off_main([&] { return host_->menu(item); });
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_TRUE(off_main([&] { return host_->click(item, "Veltrom'i aç"); }));
    EXPECT_TRUE(becomes(
        "the items chosen", [&] { return chosen_; }, std::vector<std::string>{"show"}));
    chosen_.clear();
    EXPECT_TRUE(shell_->remove_tray("main-tray"));
  }
}

// A host that owns the name before its watcher answers (a panel starting after the program), or
// that refuses the first registrations, gets the icon once it takes it; the refusal is logged once
// and the icon stands in the X system tray until then.
TEST_F(TrayTest, AHostThatRefusesTheIconAtFirstGetsItOnceItTakesIt) {
  struct Case {
    const char* name;
    TrayHost::Options options;
  };
  const Case cases[] = {
      {"the watcher answers later", {.watcher_exported = false}},
      {"the host refuses three registrations", {.refusals = 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.reset();
    const auto mark = LogCapture::get().size();
    host_.emplace(c.options);
    ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
    auto& tray = *shell_->internals().trays.at("main-tray");
    ASSERT_TRUE(pump_until("the host's first refusal", [&] { return tray.refusals > 0; }));
    EXPECT_NE(tray.stand_in, nullptr);
    if (!c.options.watcher_exported) {
      // Asked again while the host takes none.
      ASSERT_TRUE(pump_until("a second refusal", [&] { return tray.refusals >= 2; }));
      EXPECT_NE(tray.stand_in, nullptr);
      host_->export_watcher();
    }
    ASSERT_TRUE(becomes(
        "the icons the host took", [&] { return host_->items().size(); }, 1u));
    ASSERT_TRUE(pump_until("the stand-in to give way", [&] { return tray.registered && tray.stand_in == nullptr; }));
    EXPECT_TRUE(becomes(
        "the status the host shows", [&] { return host_->shown(host_->items().front(), "Status"); },
        std::string("Active")));
    const std::string log = LogCapture::get().since(mark);
    size_t told = 0;
    for (auto at = log.find("the tray host refused"); at != std::string::npos;
         at = log.find("the tray host refused", at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, 1u) << log;
    EXPECT_TRUE(shell_->remove_tray("main-tray"));
  }
}

// A watcher with no host that shows its items (a session without a panel) takes the icon; the
// icon stands in the X system tray until a host registers with the watcher, and again once the
// last one goes.
TEST_F(TrayTest, TheStandInStaysUntilTheWatcherHasAHost) {
  host_.reset();
  host_.emplace(TrayHost::Options{.host_registered = false});
  const auto mark = LogCapture::get().size();
  ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
  auto& tray = *shell_->internals().trays.at("main-tray");
  ASSERT_TRUE(pump_until("the watcher to take the icon", [&] { return tray.registered; }));
  EXPECT_EQ(host_->items().size(), 1u);
  ASSERT_TRUE(becomes(
      "the stand-in", [&] { return tray.stand_in != nullptr; }, true));
  EXPECT_TRUE(becomes(
      "the log to tell that no host shows the icon",
      [&] { return LogCapture::get().since(mark).find("no tray host on the session bus") != std::string::npos; },
      true));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    host_->register_host();
    EXPECT_TRUE(becomes(
        "the stand-in to give way", [&] { return tray.stand_in == nullptr; }, true));
    host_->unregister_host();
    EXPECT_TRUE(becomes(
        "the stand-in back", [&] { return tray.stand_in != nullptr; }, true));
  }
  EXPECT_TRUE(shell_->remove_tray("main-tray"));
}

// What the page changes of its icon (plugin:tray|set_*) is what the host reads next.
TEST_F(TrayTest, TheHostReadsWhatThePageChanges) {
  ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
  ASSERT_TRUE(pump_until("the tray icon to register with the host", [&] { return !host_->items().empty(); }));
  auto item = host_->items().front();
  auto& tray = *shell_->internals().trays.at("main-tray");
  shell_gtk::set_tray_item_tooltip(tray, "Çevrim içi");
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
  // The host that follows the item's signals shows the same.
  const std::vector<std::pair<const char*, std::string>> shown = {
      {"Title", "Çevrim içi"}, {"ToolTip", "Çevrim içi"}, {"IconName", "other"}, {"Status", "Passive"}};
  for (const auto& [property, value] : shown) {
    EXPECT_TRUE(becomes(
        std::string("the host's ") + property, [&] { return host_->shown(item, property); }, value));
  }
  shell_gtk::set_tray_item_active(tray, true);
  EXPECT_EQ(off_main([&] { return host_->string_property(item, "Status"); }), "Active");
}

// The menu as the strictest hosts read it: an empty id list asks for every entry, a property
// list for those properties alone, an underscore is written twice (one alone marks an access key),
// ids that name no entry are errors, and the text direction is the toolkit's for the language.
TEST_F(TrayTest, TheMenuAnswersEveryCallOfItsProtocol) {
  auto def = tray_def(false);
  def.items = {{"show", "Veltrom'i aç"}, {"quit", "snake_case"}};
  ASSERT_TRUE(shell_->create_tray(std::move(def)).has_value());
  ASSERT_TRUE(pump_until("the tray icon to register with the host", [&] { return !host_->items().empty(); }));
  const auto item = host_->items().front();

  struct Call {
    const char* what;
    const char* method;
    const char* params;  // GVariant text
    const char* answer;  // printed answer, or empty for an error
  };
  const Call calls[] = {
      {"every entry", "GetGroupProperties", "(@ai [], @as [])",
       "([(1, {'label': <\"Veltrom'i aç\">, 'enabled': <true>, 'visible': <true>}), "
       "(2, {'label': <'snake__case'>, 'enabled': <true>, 'visible': <true>})],)"},
      {"named entries and properties", "GetGroupProperties", "([2, 7], ['label'])",
       "([(2, {'label': <'snake__case'>})],)"},
      {"the layout's labels", "GetLayout", "(0, -1, ['label'])", ""},
      {"an entry's property", "GetProperty", "(2, 'label')", "(<'snake__case'>,)"},
      {"a property of no entry", "GetProperty", "(7, 'label')", ""},
      {"an event of no entry", "Event", "(7, 'clicked', <0>, uint32 0)", ""},
      {"events of no entry", "EventGroup", "([(7, 'clicked', <0>, uint32 0)],)", ""},
      {"events of some entries", "EventGroup", "([(1, 'hovered', <0>, uint32 0), (9, 'clicked', <0>, uint32 0)],)",
       "([9],)"},
      {"the menu about to show", "AboutToShow", "(0,)", "(false,)"},
      {"no entry about to show", "AboutToShow", "(7,)", ""},
      {"no entries about to show", "AboutToShowGroup", "([7, 8],)", ""},
      {"some entries about to show", "AboutToShowGroup", "([0, 8],)", "([], [8])"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    auto [answer, error] = off_main([&] { return host_->menu_call(item, c.method, g_variant_new_parsed(c.params)); });
    if (std::string_view(c.method) == "GetLayout") {
      ASSERT_NE(answer, nullptr) << error;
      EXPECT_NE(std::string(g_variant_print(answer, FALSE)).find("'snake__case'"), std::string::npos);
      g_variant_unref(answer);
      continue;
    }
    if (*c.answer == '\0') {
      EXPECT_EQ(answer, nullptr);
      EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
      if (answer != nullptr) g_variant_unref(answer);
      continue;
    }
    ASSERT_NE(answer, nullptr) << error;
    gchar* printed = g_variant_print(answer, FALSE);
    EXPECT_EQ(std::string(printed), c.answer);
    g_free(printed);
    g_variant_unref(answer);
  }
  // No call above was a click.
  EXPECT_TRUE(chosen_.empty());

  for (const auto& [direction, text] : {std::pair{GTK_TEXT_DIR_RTL, "rtl"}, std::pair{GTK_TEXT_DIR_LTR, "ltr"}}) {
    gtk_widget_set_default_direction(direction);
    GVariant* v = off_main([&] { return host_->menu_object_property(item, "TextDirection"); });
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(g_variant_get_string(v, nullptr), text);
    g_variant_unref(v);
  }
}

// In the X system tray the left button released over the icon shows what a click chooses; a
// release away from it does nothing, and the right click opens the menu.
TEST_F(TrayTest, TheStandInShowsTheWindowOnALeftButtonReleasedOverIt) {
  host_.reset();
  ASSERT_TRUE(shell_->create_tray(tray_def(true)).has_value());
  auto& tray = *shell_->internals().trays.at("main-tray");
  ASSERT_TRUE(pump_until("the stand-in", [&] { return tray.stand_in != nullptr; }));

  // The icon's window, as the panel that embeds it has it.
  GtkWidget* holder = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(holder), 24, 24);
  gtk_widget_realize(holder);
  struct Release {
    const char* what;
    guint button;
    double x, y;
    std::vector<std::string> chosen;
  };
  const Release releases[] = {
      {"the middle button", 2, 10, 10, {}},
      {"the left button away from the icon", 1, 40, 10, {}},
      {"the left button over the icon", 1, 10, 10, {"show"}},
  };
  for (const auto& r : releases) {
    SCOPED_TRACE(r.what);
    chosen_.clear();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(holder)));
    event->button.button = r.button;
    event->button.x = r.x;
    event->button.y = r.y;
    gboolean handled = FALSE;
    g_signal_emit_by_name(tray.stand_in, "button-release-event", event, &handled);
    gdk_event_free(event);
    EXPECT_EQ(chosen_, r.chosen);
  }
  gtk_widget_destroy(holder);
}

// A crash leaves its icon folder behind; a later start removes it, and only it: the folders of
// programs still running (locked by them), folders of other names and links stay.
TEST(TrayIconFolders, OnlyThoseOfProgramsThatNoLongerRunAreRemoved) {
  TempDir parent;
  TempDir elsewhere;
  // A program that made its folder and died.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dir = shell_gtk::make_tray_icon_dir(parent.path().string());
    std::ofstream(dir.path + "/main-tray.png") << "png";
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(parent.path())) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(left.front() / "main-tray.png"));

  auto running = shell_gtk::make_tray_icon_dir(parent.path().string());
  ASSERT_FALSE(running.path.empty());
  std::filesystem::create_directory(parent.path() / "other-folder");
  std::filesystem::create_directory_symlink(elsewhere.path(), parent.path() / "veltrom-tray-link");
  std::ofstream(elsewhere.path() / "keep.png") << "png";

  EXPECT_EQ(shell_gtk::remove_left_tray_icon_dirs(parent.path().string()), 1);
  EXPECT_FALSE(std::filesystem::exists(left.front()));
  EXPECT_TRUE(std::filesystem::exists(running.path));
  EXPECT_TRUE(std::filesystem::exists(parent.path() / "other-folder"));
  // The link stays, and the sweep did not follow it: what it points to stays whole.
  EXPECT_TRUE(std::filesystem::is_symlink(parent.path() / "veltrom-tray-link"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "keep.png"));
  // Once its program is done with it, the folder goes with the lock.
  shell_gtk::remove_tray_icon_dir(running);
  EXPECT_EQ(running.lock, -1);
  EXPECT_EQ(shell_gtk::remove_left_tray_icon_dirs(parent.path().string()), 0);
}

// A file system that refuses the folder's lock (over NFS an exclusive lock needs a folder opened
// for writing, which a folder cannot be): the folder is used without it, and none is left
// behind; a sweep, which cannot lock it either, leaves it alone while it is in use.
TEST(TrayIconFolders, AFolderThatCannotBeLockedIsUsedWithoutTheLockAndLeavesNothingBehind) {
  for (const int refusal : {EBADF, ENOLCK}) {
    SCOPED_TRACE(std::strerror(refusal));
    TempDir parent;
    shell_gtk::TrayIconDir dir;
    {
      const RefusedFlock refused(refusal);
      dir = shell_gtk::make_tray_icon_dir(parent.path().string());
      ASSERT_FALSE(dir.path.empty());
      EXPECT_EQ(dir.lock, -1);
      EXPECT_EQ(shell_gtk::remove_left_tray_icon_dirs(parent.path().string()), 0);
    }
    std::vector<std::filesystem::path> made;
    for (const auto& e : std::filesystem::directory_iterator(parent.path())) made.push_back(e.path());
    EXPECT_EQ(made, std::vector<std::filesystem::path>{dir.path});
    shell_gtk::remove_tray_icon_dir(dir);
    EXPECT_TRUE(std::filesystem::is_empty(parent.path()));
  }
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
