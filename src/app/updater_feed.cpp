/*
 * Turns a configured endpoint into a feed address and reads the JSON that comes back into plain
 * structs. A missing version, platforms, url or signature is a reading fault, while notes and
 * pub_date may be absent. `platforms` stays raw JSON, so an entry is only examined once the caller
 * has picked its target.
 */
#include "app/updater_feed.hpp"

#include "config/target.hpp"

namespace veltrom::app {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` cannot loop
  // forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string feed_url(std::string_view endpoint, std::string_view current_version) {
  std::string url = replace_all(std::string(endpoint), "{{current_version}}", current_version);
  url = replace_all(std::move(url), "{{target}}", config::kTargetOs);
  url = replace_all(std::move(url), "{{arch}}", config::kTargetArch);
  return replace_all(std::move(url), "{{bundle_type}}", "bin");
}

json::Result<Release> read_release(const json::Value& v) {
  Release r;
  json::Record rec(v, "struct RemoteRelease");
  rec.object_only()
      .field("version", r.version)
      .optional_field("notes", r.notes)
      .optional_field("pub_date", r.pub_date)
      .field("platforms", r.platforms);
  return rec.finish(std::move(r));
}

json::Result<PlatformEntry> read_platform(const json::Value& v) {
  PlatformEntry p;
  json::Record rec(v, "struct ReleaseManifestPlatform");
  rec.object_only().field("url", p.url).field("signature", p.signature);
  return rec.finish(std::move(p));
}

}  // namespace veltrom::app
