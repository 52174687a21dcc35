#pragma once

// The security settings of the application's pages: the content security policy that every HTML
// page of the embedded front end is served with, and what the shell puts into every page.

#include <span>
#include <string>
#include <string_view>

#include "assets/asset_set.hpp"

namespace veltrom::config {

// The policy, as one text of twelve directives separated by "; ".
const std::string& content_security_policy();

// `policy` with the sources added behind the configured ones: script sources to script-src,
// style sources to style-src. A directive the policy lacks is added at its end.
std::string policy_with_sources(std::string_view policy, std::span<const assets::CspSource> sources);

// `Object.prototype` is frozen in every page before the page's own scripts run.
inline constexpr bool kFreezePrototype = true;
inline constexpr std::string_view kFreezePrototypeScript = "Object.freeze(Object.prototype);";

}  // namespace veltrom::config
