#pragma once

// The security settings of the application's pages: the content security policy that every HTML
// page of the embedded front end is served with, and what the shell puts into every page.

#include <string>
#include <string_view>

namespace veltrom::config {

// The policy, as one text of twelve directives separated by "; ".
const std::string& content_security_policy();

// `Object.prototype` is frozen in every page before the page's own scripts run.
inline constexpr bool kFreezePrototype = true;
inline constexpr std::string_view kFreezePrototypeScript = "Object.freeze(Object.prototype);";

}  // namespace veltrom::config
