#include "platform/log_bridge.hpp"

#include <glib.h>
#include <gst/gst.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/name_resolver.hpp"

namespace veltrom::platform {

namespace {

using core::LogLevel;

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  LogLevel level = LogLevel::info;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    level = LogLevel::error;
  } else if (flags & G_LOG_LEVEL_WARNING) {
    level = LogLevel::warn;
  } else if (flags & G_LOG_LEVEL_DEBUG) {
    level = LogLevel::debug;
  }
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const auto* v = static_cast<const char*>(fields[i].value);
    if (!v) continue;
    const std::string_view value =
        fields[i].length < 0 ? std::string_view(v) : std::string_view(v, static_cast<std::size_t>(fields[i].length));
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = value;
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = value;
    }
  }
  // The ICE agent's warning of a server's name not found, which the connection has logged already.
  if (level == LogLevel::warn && answering_told_failure()) return G_LOG_WRITER_HANDLED;
  if (core::log_enabled(level, domain)) core::log_event(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

void gst_log_function(GstDebugCategory* category, GstDebugLevel gst_level, const gchar*, const gchar*, gint, GObject*,
                      GstDebugMessage* message, gpointer) {
  LogLevel level;
  switch (gst_level) {
    case GST_LEVEL_ERROR:
      level = LogLevel::error;
      break;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME:
      level = LogLevel::warn;
      break;
    case GST_LEVEL_INFO:
      level = LogLevel::info;
      break;
    case GST_LEVEL_DEBUG:
    case GST_LEVEL_LOG:
      level = LogLevel::debug;
      break;
    default:
      level = LogLevel::trace;
      break;
  }
  const char* name = category ? gst_debug_category_get_name(category) : nullptr;
  const std::string_view target = name ? name : "gstreamer";
  if (!core::log_enabled(level, target)) return;
  const gchar* text = gst_debug_message_get(message);
  core::log_event(level, target, text ? text : "");
}

// The most detailed GStreamer level whose records `level` lets through.
GstDebugLevel gst_threshold(std::optional<LogLevel> level) {
  if (!level) return GST_LEVEL_NONE;
  switch (*level) {
    case LogLevel::error:
      return GST_LEVEL_ERROR;
    case LogLevel::warn:
      return GST_LEVEL_FIXME;
    case LogLevel::info:
      return GST_LEVEL_INFO;
    case LogLevel::debug:
      return GST_LEVEL_LOG;
    case LogLevel::trace:
      return GST_LEVEL_MEMDUMP;
  }
  return GST_LEVEL_NONE;
}

void set_gst_thresholds(const core::LogFilter& filter) {
  // Categories no directive names give their warnings and errors; their info records only when
  // the level alone asks for debug or finer.
  std::optional<LogLevel> fallback = filter.fallback();
  if (fallback == LogLevel::info) fallback = LogLevel::warn;
  gst_debug_set_default_threshold(gst_threshold(fallback));
  // The pattern set last decides for a category that several match: the longest target goes last,
  // as the longest target decides in the filter.
  const auto targeted = filter.targeted();
  for (auto it = targeted.rbegin(); it != targeted.rend(); ++it) {
    const std::string pattern = it->target + "*";
    gst_debug_set_threshold_for_name(pattern.c_str(), gst_threshold(it->level));
  }
}

}  // namespace

void route_platform_logs(const core::LogFilter& filter) {
  static std::once_flag once;
  std::call_once(once, [&filter] {
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(gst_log_function, nullptr, nullptr);
    set_gst_thresholds(filter);
  });
}

}  // namespace veltrom::platform
