/*
 * Answers the page's questions about the platform, the app and its running state as JSON objects,
 * and supplies the path of a silent WAV file. The platform answer comes from build constants
 * alone, while the app and diagnostics answers also read the CoreState of the call. The WAV bytes
 * are assembled at compile time and reach the disk only when the page asks for the path and
 * nothing is there yet.
 */
#include "commands/system_cmds.hpp"

#include <system_error>

#include "config/target.hpp"
#include "core/app_data.hpp"
#include "core/identity.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/state.hpp"
#include "text/utf8.hpp"

namespace veltrom::commands {

namespace {

// Makes an owned string from a view. It shares its name with the namespace `text`, but lookup
// before "::" ignores functions, so text::utf8_lossy below still finds the namespace.
std::string text(std::string_view s) { return std::string(s); }

// The three helpers advance one shared offset, so the order of the calls is the byte layout of the
// header. Moving or dropping a call shifts every field after it.
constexpr std::array<std::uint8_t, kSilentWavSize> make_silent_wav() {
  std::array<std::uint8_t, kSilentWavSize> b{};
  std::size_t at = 0;
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b[at++] = static_cast<std::uint8_t>(t[i]);
  };
  // Little-endian, as RIFF requires: 8000 is 0x1F40 and is written as 40 1F 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto u16 = [&](std::uint16_t v) {
    b[at++] = static_cast<std::uint8_t>(v);
    b[at++] = static_cast<std::uint8_t>(v >> 8);
  };
  tag("RIFF");
  // This size leaves out the tag and the size field themselves: 3244 - 8 = 3236.
  u32(kSilentWavSize - 8);
  tag("WAVE");
  tag("fmt ");
  u32(16);     // format chunk size
  u16(1);      // PCM
  u16(1);      // mono
  u32(8000);   // samples per second
  u32(16000);  // bytes per second
  u16(2);      // bytes per sample frame
  u16(16);     // bits per sample
  tag("data");
  // 1,600 samples of 2 bytes make 3,200, and with the 44 header bytes 3,244, so this number and
  // kSilentWavSize must change together. The samples need no writing because the array starts
  // zeroed.
  u32(3200);  // 1,600 silent samples follow, all zero
  return b;
}

constexpr std::array<std::uint8_t, kSilentWavSize> kSilentWav = make_silent_wav();

}  // namespace

json::Value platform_info() {
  return json::obj({{"os", text(config::kTargetOs)},
                    {"arch", text(config::kTargetArch)},
                    {"family", text(config::kTargetFamily)},
                    {"runtime", text(config::kShellRuntime)},
                    {"webview", text(config::kWebView)}});
}

json::Value app_info(const core::CoreState& core) {
  return json::obj({{"name", core.product_name},
                    {"version", text(core::kVersion)},
                    {"identifier", core.app_id},
                    {"phase", core.phase},
                    {"isDesktop", true},
                    {"runtime", text(config::kShellRuntime)}});
}

json::Value diagnostics(const core::CoreState& core) {
  return json::obj({{"platform", platform_info()},
                    {"uptimeMs", core.uptime_ms()},
                    {"shuttingDown", core.shutting_down()},
                    {"appId", core.app_id},
                    {"phase", core.phase},
                    {"compilerChannel", "unknown"},
                    {"kestoRuntime", text(config::kShellRuntime)}});
}

// The array has static storage, so the reference stays valid for the whole run.
const std::array<std::uint8_t, kSilentWavSize>& silent_wav_bytes() { return kSilentWav; }

std::expected<std::filesystem::path, core::CommandError> ensure_silent_sound(
    const std::optional<std::filesystem::path>& app_data) {
  if (!app_data) return std::unexpected(core::CommandError::internal("APPDATA missing"));
  if (auto made = core::create_private_dir(*app_data); !made) {
    return std::unexpected(core::CommandError::internal(made.error()));
  }
  std::filesystem::path file = *app_data / kSilentWavName;
  // With an error code, exists reports a failed query as false and does not throw; the function
  // then goes on to try the write.
  std::error_code ec;
  // Whatever is there already (any file, even a folder) is left alone.
  if (std::filesystem::exists(file, ec)) return file;
  // The length is passed explicitly because the data is full of zero bytes, at which a C string
  // would end.
  const std::string_view bytes(reinterpret_cast<const char*>(kSilentWav.data()), kSilentWav.size());
  if (auto written = core::write_file_atomic(file, bytes); !written) {
    return std::unexpected(core::CommandError::internal(written.error()));
  }
  return file;
}

void register_system_commands(dispatch::CommandTable& table) {
  table.add_sync("get_app_info", "",
                 [](dispatch::Invocation& call) -> dispatch::CommandResult { return app_info(*call.state.core); });
  table.add_sync("get_platform", "", [](dispatch::Invocation&) -> dispatch::CommandResult { return platform_info(); });
  table.add_sync("get_diagnostics", "",
                 [](dispatch::Invocation& call) -> dispatch::CommandResult { return diagnostics(*call.state.core); });
  table.add_inline("notify_silent_sound_path", "", [](dispatch::Invocation&) -> dispatch::CommandResult {
    auto file = ensure_silent_sound(core::app_data_dir());
    if (!file) return std::unexpected(std::move(file.error()));
    return json::Value(text::utf8_lossy(file->string()));
  });
}

}  // namespace veltrom::commands
