#pragma once

// The page's questions about the client and the machine, and the silent sound for notifications:
//
//   get_platform              {"os","arch","family","runtime","webview"}
//   get_app_info              {"name","version","identifier","phase","isDesktop","runtime"}
//   get_diagnostics           {"platform","uptimeMs","shuttingDown","appId","phase",
//                              "compilerChannel","kestoRuntime"}
//   notify_silent_sound_path  the full path of silent.wav in the app data folder, written on
//                             first use and never touched again

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "core/lifecycle.hpp"
#include "json/value.hpp"

namespace veltrom::dispatch {
class CommandTable;
}

namespace veltrom::commands {

json::Value platform_info();
json::Value app_info(const core::CoreState& core);
json::Value diagnostics(const core::CoreState& core);

// 0.2 s of silence: PCM, mono, 8,000 samples per second, 16 bits per sample.
inline constexpr std::size_t kSilentWavSize = 3244;
const std::array<std::uint8_t, kSilentWavSize>& silent_wav_bytes();
inline constexpr std::string_view kSilentWavName = "silent.wav";

// The path of silent.wav under `app_data` (none: "APPDATA missing"), creating the folder and
// writing the file only when nothing exists at that path yet.
std::expected<std::filesystem::path, core::CommandError> ensure_silent_sound(
    const std::optional<std::filesystem::path>& app_data);

void register_system_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
