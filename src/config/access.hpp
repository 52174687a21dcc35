#pragma once

// Which window's page may call which of the shell's plugin commands.
//
// The table maps a command key ("plugin:<plugin>|<command>", exactly the name a page invokes) to
// its access entries, one per grant and window. Every entry of this program is a local one (the
// calling page is the application's own content) with exactly one window label, matched whole
// and case-sensitively; there are no web-view labels, scopes, remote entries or denied entries.
//
//   auto d = config::check_command_access("plugin:window|close", "okey-game", "okey-game", true);
//   if (d.outcome == config::AccessOutcome::refused) reply(config::acl_refusal_text(name));

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::config {

// The windows that the table names.
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kOkeyGame = "okey-game";
inline constexpr std::string_view kNotifyPopup = "notify-popup";
inline constexpr std::string_view kVoiceOverlay = "voice-overlay";

enum class ExecutionContext { local, remote };

// One grant of one command to one window.
struct AccessEntry {
  ExecutionContext context;
  std::string_view window;  // the window label pattern: a plain label, no wildcard
};

struct AccessKey {
  std::string_view command;
  std::span<const AccessEntry> entries;
};

// The 138 keys, ordered by the bytes of the key.
std::span<const AccessKey> command_access_table();

// The shell's channel-data command, which is never tested.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__KESTO_CHANNEL__|fetch";
// Whether the program's own commands are tested for local pages too.
inline constexpr bool kCheckOwnCommands = false;

enum class AccessOutcome {
  not_tested,  // goes straight to its handler
  granted,
  refused,
};

struct AccessDecision {
  AccessOutcome outcome;
  std::vector<const AccessEntry*> entries;  // the entries that grant the call
};

// The decision on one call from a page. `local` says whether the page is the application's own
// content. The check reads nothing but the name and the labels, so it comes before any argument.
AccessDecision check_command_access(std::string_view command, std::string_view window_label,
                                    std::string_view webview_label, bool local);

// Whether a plugin command may be called from the application's own page in this window.
bool plugin_command_allowed(std::string_view command, std::string_view window_label);

// "Command <name> not allowed by ACL"
std::string acl_refusal_text(std::string_view command);

}  // namespace veltrom::config
