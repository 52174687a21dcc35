#pragma once

// The self-updater's feed: a release description fetched over https,
//
//   {"version": "0.8.97", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}

#include <optional>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "json/value.hpp"

namespace veltrom::app {

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  json::Value platforms;
};

struct PlatformEntry {
  std::string url;
  std::string signature;
};

// The feed address of an endpoint, its placeholders filled: {{current_version}}, {{target}},
// {{arch}} and {{bundle_type}} ("bin").
std::string feed_url(std::string_view endpoint, std::string_view current_version);

// The release description (an object only); "struct RemoteRelease" in reading faults.
json::Result<Release> read_release(const json::Value& v);
// One entry of "platforms" (an object only); "struct ReleaseManifestPlatform" in reading faults.
json::Result<PlatformEntry> read_platform(const json::Value& v);

}  // namespace veltrom::app
