/*
 * Lets a web address out to the platform's opener only after a chain of checks. The command reads
 * `url`, the checks trim and judge it, and the first refusal is returned before the opener is
 * touched.
 */
#include "commands/external_url.hpp"

#include <algorithm>

#include "config/external_hosts.hpp"
#include "dispatch/state.hpp"
#include "platform/url_opener.hpp"
#include "session/text.hpp"
#include "text/names.hpp"
#include "text/url.hpp"

namespace veltrom::commands {

using core::CommandError;

// The result is a view of the caller's text, not a copy, so that text must outlive it.
std::expected<std::string_view, CommandError> check_external_url(std::string_view url) {
  std::string_view trimmed = session::trim_white_space(url);
  auto name_fault = [](text::NameFault fault) {
    return std::unexpected(CommandError::invalid_input(std::string(text::name_fault_text(fault))));
  };
  if (trimmed.empty()) return name_fault(text::NameFault::empty);
  if (session::contains_control_character(trimmed)) return name_fault(text::NameFault::control_character);
  // Counted in bytes after trimming: 2,048 pass and 2,049 are refused, however much white space
  // stood around them.
  if (trimmed.size() > kMaxExternalUrlBytes) return std::unexpected(CommandError::invalid_input("url too long"));
  auto parsed = text::parse_web_url(trimmed);
  if (!parsed) return std::unexpected(CommandError::invalid_input("invalid URL"));
  if (parsed->scheme != "https") return std::unexpected(CommandError::invalid_input("only https URLs allowed"));
  auto hosts = config::external_url_hosts();
  bool allowed = parsed->host && std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
                   return session::ascii_lower(h) == session::ascii_lower(*parsed->host);
                 });
  if (!allowed) return std::unexpected(CommandError::invalid_input("host not allowlisted"));
  return trimmed;
}

std::expected<void, CommandError> open_allowlisted_url(std::string_view url, platform::UrlOpener& opener) {
  auto checked = check_external_url(url);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The opener gets a string of its own, built from the view that passed the checks.
  auto opened = opener.open(std::string(*checked));
  if (!opened) return std::unexpected(CommandError::internal("default URL handler failed: " + opened.error()));
  return {};
}

dispatch::CommandResult open_external_url(dispatch::Invocation& call) {
  std::string url = call.args.string("url");
  auto opened = open_allowlisted_url(url, *call.state.url_opener);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return json::Value(nullptr);
}

void register_external_url_command(dispatch::CommandTable& table) {
  table.add_sync("open_external_url", "url", open_external_url);
}

}  // namespace veltrom::commands
