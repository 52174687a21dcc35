#pragma once

// The plugin configuration of the application context. Only the updater has an entry: where the
// update feed is, which minisign key verifies update packages, and how the installer runs on
// Windows.
//
//   {"updater": {"endpoints": ["https://veltrom.com/releases/kesto/latest.json"],
//                "pubkey": "<base64 of the minisign public key file>",
//                "windows": {"installMode": "passive"}}}
//
// The release key's secret half stays with whoever signs the releases; a build may name another
// public key with the build setting -DVELTROM_UPDATER_PUBKEY=<base64 of the key file>.

#include <string_view>

#include "config/updater_key.hpp"
#include "json/value.hpp"

namespace veltrom::config {

// The feed: the same address for every installation, whatever its version or platform.
inline constexpr std::string_view kUpdateFeedUrl = "https://veltrom.com/releases/kesto/latest.json";

// Standard base64 of the two-line public key file of the release key (key id C841FC6DFCE9DB74).
inline constexpr std::string_view kReleaseUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzg0MUZDNkRGQ0U5REI3NApSV1IwMituOGJmeEJ5SGlMODlWal"
    "ZGcmhqbVR3N3M4Y3FNNUdWRW9nbXlEQ3A0czFtRUVHT2hwVgo=";

// The key update packages are verified with: the build's setting, else the release key.
inline constexpr std::string_view kUpdaterPubkey =
    kConfiguredUpdaterPubkey.empty() ? kReleaseUpdaterPubkey : kConfiguredUpdaterPubkey;

inline constexpr std::string_view kUpdaterInstallMode = "passive";

// The whole plugin configuration, one entry per plugin that has one.
json::Value plugin_configuration();

// The feed's name of this build's packages: "<os>-<arch>", e.g. "linux-x86_64".
std::string_view update_target();

}  // namespace veltrom::config
