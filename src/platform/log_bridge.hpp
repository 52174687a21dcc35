#pragma once

// GLib's log records and GStreamer's debug records in the program's log.

#include "core/logging.hpp"

namespace veltrom::platform {

// Routes GLib's log records and GStreamer's debug records through the process-wide logger, each
// under its log domain or debug category as the target, so that they pass `filter` like the
// program's own events. GStreamer makes only the records that may pass:
// - its warnings and errors, for every category the filter lets them through;
// - its info, debug and finer records (state changes, pads, caps: over a thousand lines for one
//   peer link) only for the categories a directive names, a directive's target covering every
//   category that begins with it ("GST_STATES=debug", "GST=info"), or for every category when
//   the level alone is debug or finer.
// Only the first call routes anything.
void route_platform_logs(const core::LogFilter& filter);

}  // namespace veltrom::platform
