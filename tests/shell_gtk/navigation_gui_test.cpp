// Where an app window's web view may go: pages of other origins and dropped files never take the
// app page's place; frames of https sites and the app's own pages still load.

#include <optional>

#include "gui_harness.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace veltrom::test {
namespace {

using shell_gtk::GtkShell;

// What a file manager offers when one of its files is dragged.
void offer_a_file(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>("file:///etc/hostname"), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gtk();
    write_text(dir_ / "index.html", "<!doctype html><title>app</title><body></body>");
    write_text(dir_ / "second.html", "<!doctype html><title>second</title>");
    site_.on("GET", "/page", Reply::text(200, "<!doctype html><title>elsewhere</title>", "text/html"));
    site_.on("GET", "/frame", Reply::text(200, "<!doctype html><title>frame</title>", "text/html"));

    shell_gtk::ShellOptions options;
    options.assets = std::make_shared<assets::FolderAssetProvider>(dir_.path());
    shell_ = std::make_unique<GtkShell>(std::move(options));
    // The site's certificate comes from the tests' own CA.
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(shell_->internals().context), WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    auto main = shell_gtk::main_window_options();
    main.visible = true;
    ASSERT_TRUE(shell_->create_window(main).has_value());
    ASSERT_TRUE(wait_loaded(*shell_, "main"));
    entry_ = shell_gtk::find_view(*shell_, "main");
    ASSERT_EQ(run_js(*shell_, "main", "window.mark = 42; return true;"), "true");
  }

  // The document loaded at the start is still there.
  void expect_first_app_page(const std::string& why) {
    EXPECT_STREQ(webkit_web_view_get_uri(entry_->view), "app://localhost/index.html") << why;
    EXPECT_EQ(run_js(*shell_, "main", "return window.mark;"), "42") << why;
  }

  TempDir dir_;
  FakeService site_;
  std::unique_ptr<GtkShell> shell_;
  shell_gtk::ViewEntry* entry_ = nullptr;
};

TEST_F(NavigationTest, PagesOfOtherOriginsNeverReplaceTheAppPage) {
  struct Case {
    std::string why;
    std::string target;
    bool by_page;  // the page's script goes there; otherwise the view is told to load it
  };
  const std::string http_site = "http://127.0.0.1:" + std::to_string(site_.port()) + "/page";
  const std::vector<Case> cases = {
      {"a dropped file", "file:///etc/hostname", false},
      {"a blank page", "about:blank", true},
      {"a link to an https site", site_.base_url() + "/page", true},
      {"a link to an http site", http_site, true},
      {"another host of the app scheme", "app://elsewhere/index.html", true},
  };
  for (const auto& c : cases) {
    const int before = entry_->refused_navigations;
    if (c.by_page) {
      ASSERT_EQ(run_js(*shell_, "main", "location.href = " + nlohmann::json(c.target).dump() + "; return true;"),
                "true");
    } else {
      webkit_web_view_load_uri(entry_->view, c.target.c_str());
    }
    ASSERT_TRUE(pump_until(
        "the view to refuse " + c.target + " and be done loading",
        [&] { return entry_->refused_navigations > before && !webkit_web_view_is_loading(entry_->view); },
        [&] {
          return load_state(*shell_, "main") + ", refused " + std::to_string(entry_->refused_navigations - before);
        }))
        << c.why;
    expect_first_app_page(c.why);
  }
  // The https page was fetched, and still not shown.
  EXPECT_EQ(site_.count("GET", "/page"), 1u);
}

TEST_F(NavigationTest, FramesOfHttpsSitesAndTheAppsOwnPagesStillLoad) {
  const std::string frame = site_.base_url() + "/frame";
  EXPECT_EQ(run_js(*shell_, "main",
                   "const f = document.createElement('iframe'); f.src = " + nlohmann::json(frame).dump() +
                       "; await new Promise(r => { f.onload = r; document.body.append(f); }); return true;"),
            "true");
  EXPECT_EQ(site_.count("GET", "/frame"), 1u);
  expect_first_app_page("after the frame");

  ASSERT_EQ(run_js(*shell_, "main", "location.href = '/second.html'; return true;"), "true");
  EXPECT_TRUE(pump_until(
      "the page titled second, done loading",
      [&] {
        const char* title = webkit_web_view_get_title(entry_->view);
        return title != nullptr && std::string_view(title) == "second" && !webkit_web_view_is_loading(entry_->view);
      },
      [&] {
        const char* title = webkit_web_view_get_title(entry_->view);
        return load_state(*shell_, "main") + ", title " + (title != nullptr ? title : "none");
      }));
  EXPECT_STREQ(webkit_web_view_get_uri(entry_->view), "app://localhost/second.html");
  EXPECT_EQ(entry_->refused_navigations, 0);
}

// A file dragged from another window onto the app window with the pointer: the source learns
// that nobody took it, and the page sees no drag at all.
TEST_F(NavigationTest, FilesDraggedOntoTheWindowAreRefused) {
  ASSERT_EQ(run_js(*shell_, "main",
                   "window.drags = 0; for (const t of ['dragenter', 'dragover', 'drop']) "
                   "document.addEventListener(t, (e) => { window.drags++; e.preventDefault(); }); return true;"),
            "true");

  // The source: a window that offers a file as a URI list.
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 100, 100);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(offer_a_file), nullptr);
  struct Outcome {
    bool began = false, ended = false;
    std::optional<GtkDragResult> failed;
  } outcome;
  g_signal_connect(source, "drag-begin",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer o) { static_cast<Outcome*>(o)->began = true; }),
                   &outcome);
  g_signal_connect(source, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult r, gpointer o) {
                     static_cast<Outcome*>(o)->failed = r;
                     return FALSE;
                   }),
                   &outcome);
  g_signal_connect(source, "drag-end",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer o) { static_cast<Outcome*>(o)->ended = true; }),
                   &outcome);
  gtk_widget_show(source);

  // The view has seen the pointer of the drag.
  struct Seen {
    GtkWidget* view;
    bool motion = false;
  } seen{GTK_WIDGET(entry_->view)};
  const guint motion_signal = g_signal_lookup("drag-motion", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(
      motion_signal, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        if (g_value_get_object(&params[0]) == s->view) s->motion = true;
        return TRUE;
      },
      &seen, nullptr);

  auto centre = [](GtkWidget* w) {
    GdkWindow* gw = gtk_widget_get_window(w);
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    return std::pair{x + gdk_window_get_width(gw) / 2, y + gdk_window_get_height(gw) / 2};
  };
  auto viewable = [](GtkWidget* w) {
    GdkWindow* gw = gtk_widget_get_window(w);
    return gw != nullptr && gdk_window_is_viewable(gw);
  };
  ASSERT_TRUE(pump_until("the source window and the app window to be mapped",
                         [&] { return viewable(source) && viewable(entry_->window); }));
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto move = [&](std::pair<int, int> p) {
    XTestFakeMotionEvent(x, -1, p.first, p.second, CurrentTime);
    XFlush(x);
  };
  const auto from = centre(source);
  const auto to = centre(GTK_WIDGET(entry_->view));
  move(from);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  // Past the drag threshold, then onto the view: a step at a time, each given a moment to be taken.
  // The pointer's last place stays: what the steps set going is waited for after them.
  const auto moment = std::chrono::milliseconds(200);
  for (int step = 1; !outcome.began && step <= 20; ++step) {
    move({from.first + 2 * step, from.second + 2 * step});
    (void)pump_until(
        "the drag to begin", [&] { return outcome.began; }, nullptr, moment);
  }
  EXPECT_TRUE(pump_until("the drag to begin", [&] { return outcome.began; }));
  for (int step = 1; !seen.motion && step <= 20; ++step) {
    move({to.first + step, to.second});
    (void)pump_until(
        "the drag over the view", [&] { return seen.motion; }, nullptr, moment);
  }
  EXPECT_TRUE(pump_until("the drag over the view", [&] { return seen.motion; }));
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(pump_until("the drag to end", [&] { return outcome.ended; }));
  g_signal_remove_emission_hook(motion_signal, hook);
  gtk_widget_destroy(source);

  EXPECT_EQ(outcome.failed, GTK_DRAG_RESULT_NO_TARGET);
  EXPECT_EQ(run_js(*shell_, "main", "return window.drags;"), "0");
  expect_first_app_page("after the drop");
}

}  // namespace
}  // namespace veltrom::test
