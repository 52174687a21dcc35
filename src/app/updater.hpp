#pragma once

// The self-updater behind the shell's updater plugin. The page drives it:
//
//   plugin:updater|check                 null when the feed offers nothing newer, else
//                                        {"rid", "currentVersion", "version", "date", "body", "rawJson"}
//   plugin:updater|download {rid}        fetches the package into a private temporary folder and
//                                        verifies its minisign signature; an unverified package is
//                                        deleted at once
//   plugin:updater|install {rid}         replaces the executable with the verified package
//                                        (a new file beside it, renamed over it)
//   plugin:updater|download_and_install {rid}
//
// and then restarts the application. The feed is a release description fetched over https:
//
//   {"version": "0.8.97", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}
//
// A release is offered when its version is newer than the installed one in semantic-version
// order (a pre-release is older than its release). Every call blocks until it is done; hosts run
// them away from their event loop. The steps are units of their own: the version order
// (updater_version.hpp), the feed (updater_feed.hpp), the transfers (updater_transfer.hpp) and
// the install (updater_install.hpp); this file holds the offers between the calls. The plugin's
// commands are rows of the command table (app/plugins.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updater_version.hpp"
#include "json/value.hpp"

namespace veltrom::app {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // feed addresses, tried in order
  std::string pubkey;                  // base64 of the minisign public key file
  std::string current_version;
  std::string target;                // the feed's platform key of this build
  std::filesystem::path executable;  // the file an install replaces
  std::string trust_anchors;         // PEM roots for the feed and the packages
  std::filesystem::path temp_root;   // where download folders are made
};

// The context's updater entry, for this build, the running executable and the REST client's
// trust anchors.
UpdaterSettings default_updater_settings();

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);
  ~Updater();  // removes download folders still there
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  std::expected<json::Value, std::string> check();
  std::expected<void, std::string> download(std::uint32_t rid);
  std::expected<void, std::string> install(std::uint32_t rid);
  std::expected<void, std::string> download_and_install(std::uint32_t rid);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  struct Pending;
  std::shared_ptr<Pending> find(std::uint32_t rid);

  UpdaterSettings settings_;
  std::mutex mu_;
  std::uint32_t next_rid_ = 0;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace veltrom::app
