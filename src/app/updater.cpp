/*
 * Drives an update from feed to replaced executable, keeping one Pending record for each offer
 * between calls. A check that finds a newer release files a record under a fresh rid; download
 * fills its folder and marks it verified; install accepts only a verified record and then drops
 * it. Two kinds of lock are involved: mu_ guards the map and the rid counter, and each record's
 * own mutex guards its folder and flags, held for the whole of a download or install. The two are
 * never held together, so a slow transfer does not block checks or work on other offers.
 */
#include "app/updater.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "app/minisign.hpp"
#include "app/updater_feed.hpp"
#include "app/updater_install.hpp"
#include "app/updater_transfer.hpp"
#include "config/target.hpp"
#include "config/updater.hpp"
#include "core/app_data.hpp"
#include "core/identity.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/autostart.hpp"
#include "session/http/endpoint.hpp"

namespace veltrom::app {

namespace {

// 1 MiB for a feed and 1 GiB for a package; a longer body makes the transfer fail instead of being
// cut short.
constexpr std::size_t kMaxFeedBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

std::string os_error(int err) { return core::os_error_text(err); }

}  // namespace

// ---- settings -------------------------------------------------------------------------------

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  // The configuration must hold an "updater" entry with "endpoints" and "pubkey", as the lookups
  // below are dereferenced directly.
  const json::Value config = config::plugin_configuration();
  const json::Value& entry = *config.find("updater");
  for (const auto& e : entry.find("endpoints")->as_array()) s.endpoints.push_back(e.as_string());
  s.pubkey = entry.find("pubkey")->as_string();
  s.current_version = std::string(core::kVersion);
  s.target = std::string(config::update_target());
  // Left empty when the path cannot be found: checks and downloads still work, and install
  // refuses.
  if (auto exe = platform::current_executable()) s.executable = *exe;
  s.trust_anchors = session::http::trust_anchors().pem();
  std::error_code ec;
  s.temp_root = std::filesystem::temp_directory_path(ec);
  if (ec) s.temp_root = "/tmp";
  return s;
}

// ---- the updater ----------------------------------------------------------------------------

struct Updater::Pending {
  // Held by whoever reads or changes the fields below once the record is in the map.
  std::mutex mu;
  std::string version;
  std::string url;
  std::string signature;
  std::filesystem::path folder;  // the download folder, once made
  bool verified = false;         // the package in it passed the signature check
  bool installed = false;

  // The caller holds `mu`. Clearing `folder` makes a second call do nothing, and `verified` falls
  // with the files so that install cannot accept a package that is gone. Errors while deleting are
  // ignored.
  void remove_folder() {
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    folder.clear();
    verified = false;
  }
};

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Updater::~Updater() {
  for (auto& [rid, p] : pending_) {
    std::lock_guard lock(p->mu);
    p->remove_folder();
  }
}

// Hands out shared ownership, so a record stays alive for a call that is still using it after
// install has erased it from the map. Null means an unknown rid or one already installed.
std::shared_ptr<Updater::Pending> Updater::find(std::uint32_t rid) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(rid);
  return it == pending_.end() ? nullptr : it->second;
}

std::expected<json::Value, std::string> Updater::check() {
  auto current = parse_semver(settings_.current_version);
  if (!current) return std::unexpected("the installed version is not a semantic version: " + settings_.current_version);
  if (settings_.endpoints.empty()) return std::unexpected(std::string("no update feed is configured"));

  // Only the last endpoint's failure is kept, and it is reported when no endpoint gave a usable
  // release description. An unreadable or malformed feed moves on to the next endpoint; the first
  // well-formed one decides the outcome, even if that is an error or no update.
  std::string failure;
  for (const std::string& endpoint : settings_.endpoints) {
    auto body = https_get_text(feed_url(endpoint, settings_.current_version), settings_.trust_anchors, kMaxFeedBytes);
    if (!body) {
      failure = "the update feed cannot be read: " + body.error();
      continue;
    }
    auto parsed = json::parse(*body);
    if (!parsed) {
      failure = "the update feed is not a release description: " + parsed.error().text();
      continue;
    }
    auto release = read_release(*parsed);
    if (!release) {
      failure = "the update feed is not a release description: " + release.error().text;
      continue;
    }
    auto offered = parse_semver(release->version);
    if (!offered) return std::unexpected("the update feed names no semantic version: " + release->version);
    // Equal counts as nothing newer. With 0.8.97 installed, an offer of 0.8.97 compares as 0 and
    // 0.8.97-rc.1 as -1, so both answer null; 0.8.98 gives 1 and goes on.
    if (compare_semver(*offered, *current) <= 0) return json::Value(nullptr);

    const json::Value* entry = release->platforms.is_object() ? release->platforms.find(settings_.target) : nullptr;
    if (entry == nullptr) return std::unexpected("the update feed has no package for " + settings_.target);
    auto platform = read_platform(*entry);
    if (!platform)
      return std::unexpected("the update feed's package for " + settings_.target + ": " + platform.error().text);

    auto pending = std::make_shared<Pending>();
    pending->version = release->version;
    pending->url = platform->url;
    pending->signature = platform->signature;
    std::uint32_t rid = 0;
    {
      // The record is complete before it enters the map, since another thread may find it from
      // then on. The counter is raised first, so the first offer has rid 1. Checking again files a
      // further record and leaves earlier ones usable.
      std::lock_guard lock(mu_);
      rid = ++next_rid_;
      pending_.emplace(rid, pending);
    }
    return json::obj({{"rid", rid},
                      {"currentVersion", settings_.current_version},
                      {"version", release->version},
                      {"date", release->pub_date},
                      {"body", release->notes},
                      {"rawJson", std::move(*parsed)}});
  }
  return std::unexpected(failure);
}

std::expected<void, std::string> Updater::download(std::uint32_t rid) {
  auto p = find(rid);
  if (!p) return std::unexpected("no update with rid " + std::to_string(rid));
  // Held through the transfer: a second download of the same rid waits here, then finds `verified`
  // set and succeeds without fetching again.
  std::lock_guard lock(p->mu);
  if (p->installed) return std::unexpected(std::string("the update is already installed"));
  if (p->verified) return {};

  // Key, signature and address are all checked before a folder is made or a byte fetched, so a bad
  // one costs no transfer and leaves nothing to remove.
  auto key_text = decode_base64(settings_.pubkey);
  if (!key_text) return std::unexpected(std::string("the configured update key is not base64"));
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return std::unexpected("the configured update key: " + key.error());
  auto sig_text = decode_base64(p->signature);
  if (!sig_text) return std::unexpected(std::string("the package's signature is not base64"));
  auto signature = parse_minisign_signature(*sig_text);
  if (!signature) return std::unexpected("the package's signature: " + signature.error());
  if (!is_https(p->url)) return std::unexpected("the package must be fetched over https: " + p->url);

  std::string folder = (settings_.temp_root / "veltrom-update-XXXXXX").string();
  // mkdtemp overwrites the X's in `folder` with the name it chose. Each attempt gets a new folder,
  // which https_get_file relies on because it refuses an existing file.
  if (::mkdtemp(folder.data()) == nullptr) return std::unexpected("download failed: " + os_error(errno));
  p->folder = folder;  // mode 0700
  const std::filesystem::path file = p->folder / "package";
  if (auto fetched = https_get_file(p->url, settings_.trust_anchors, kMaxPackageBytes, file); !fetched) {
    p->remove_folder();
    return std::unexpected("download failed: " + fetched.error());
  }
  // Nothing unverified stays on disk.
  if (auto verified = minisign_verify_file(file, *signature, *key); !verified) {
    p->remove_folder();
    return std::unexpected("signature verification failed: " + verified.error());
  }
  p->verified = true;
  return {};
}

std::expected<void, std::string> Updater::install(std::uint32_t rid) {
  auto p = find(rid);
  if (!p) return std::unexpected("no update with rid " + std::to_string(rid));
  std::unique_lock lock(p->mu);
  if (p->installed) return std::unexpected(std::string("the update is already installed"));
  if (!p->verified) return std::unexpected(std::string("the update has not been downloaded"));
  if (settings_.executable.empty()) return std::unexpected(std::string("install failed: the executable is unknown"));

  // On failure the record keeps its verified package, so install can be called again without
  // another download.
  if (auto installed = install_package(p->folder / "package", settings_.executable); !installed) return installed;
  p->installed = true;
  p->remove_folder();
  // Released before mu_ is taken, which keeps the two locks from nesting. A call already waiting
  // on this record wakes to `installed` and is refused; later calls no longer find the rid.
  lock.unlock();
  std::lock_guard map_lock(mu_);
  pending_.erase(rid);
  return {};
}

std::expected<void, std::string> Updater::download_and_install(std::uint32_t rid) {
  // Returns at once for a package already verified, so a retry after a failed install goes
  // straight to installing.
  if (auto done = download(rid); !done) return done;
  return install(rid);
}

}  // namespace veltrom::app
