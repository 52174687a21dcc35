#pragma once

// The version order of the self-updater: semantic versions, MAJOR.MINOR.PATCH with an optional
// -pre.release and +build; a release is newer than any of its pre-releases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::app {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // identifiers of the pre-release, none for a release
};

std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: negative, zero or positive as a is older, as old as, or newer than b.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace veltrom::app
