#include "platform/log_bridge.hpp"

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/logging.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::platform {
namespace {

// A warning, an info and a debug record of two of GStreamer's own categories, made the way
// GStreamer makes them (only when the category's threshold asks for them), and a GLib warning
// and debug message.
void log_through_platform_libraries() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(3);  // the log is read from its file
  core::install_logging();
  route_platform_logs(core::log_filter_from_environment());
  g_log("Veltrom-Test", G_LOG_LEVEL_WARNING, "glib says %d", 7);
  g_log("Veltrom-Test", G_LOG_LEVEL_DEBUG, "glib debug");
  gst_init(nullptr, nullptr);
  for (const char* name : {"GST_STATES", "GST_PADS"}) {
    GstDebugCategory* cat = _gst_debug_get_category(name);
    if (cat == nullptr) std::exit(2);
    GST_CAT_LEVEL_LOG(cat, GST_LEVEL_WARNING, nullptr, "%s warning-record", name);
    GST_CAT_LEVEL_LOG(cat, GST_LEVEL_INFO, nullptr, "%s info-record", name);
    GST_CAT_LEVEL_LOG(cat, GST_LEVEL_DEBUG, nullptr, "%s debug-record", name);
  }
  std::exit(0);
}

// GStreamer's info and debug records enter only when a directive names their category or the
// level alone is debug or finer; its warnings pass the filter like any other event.
TEST(PlatformLogsDeathTest, GstreamerMakesOnlyTheRecordsTheFilterAsksFor) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* filter;  // nullptr: the default
    const char* states;  // the records of GST_STATES in the log: w(arning), i(nfo), d(ebug)
    const char* pads;
  };
  const Case cases[] = {
      {nullptr, "w", "w"},
      {"info,veltrom_desktop_kesto_lib=trace", "w", "w"},
      {"info,GST_STATES=debug", "wid", "w"},
      {"warn,GST_STATES=info", "wi", "w"},
      {"debug", "wid", "wid"},
      {"trace,GST_PADS=warn", "wid", "w"},
      {"info,GST=debug,GST_PADS=warn", "wid", "w"},
      {"info,GST_PADS=warn,GST=debug", "wid", "w"},
      {"GST_STATES=info", "wi", ""},
      {"info,GST_STATES=off", "", "w"},
      {"error", "", ""},
  };
  for (const auto& c : cases) {
    const std::string name = c.filter ? c.filter : "the default";
    test::TempDir dir;
    test::ScopedEnv a("APPDATA", dir.path().c_str());
    test::ScopedEnv f("VELTROM_LOG", c.filter);
    EXPECT_EXIT(log_through_platform_libraries(), ::testing::ExitedWithCode(0), "") << name;
    const std::string log = test::read_file(dir.path() / "tr.veltrom.desktop.kesto" / "veltrom.log");
    struct Record {
      char letter;
      const char* level;
      const char* text;
    };
    for (const auto& [category, records] : {std::pair{"GST_STATES", c.states}, std::pair{"GST_PADS", c.pads}}) {
      for (const Record& r : {Record{'w', " WARN", "warning-record"}, Record{'i', " INFO", "info-record"},
                              Record{'d', "DEBUG", "debug-record"}}) {
        const std::string line = std::string(r.level) + " " + category + ": " + category + " " + r.text + "\n";
        EXPECT_EQ(log.find(line) != std::string::npos, std::string_view(records).find(r.letter) != std::string::npos)
            << name << ": " << line << "in\n"
            << log;
      }
    }
    if (c.filter == nullptr) {
      EXPECT_NE(log.find(" WARN Veltrom-Test: glib says 7\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("glib debug"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace veltrom::platform
