// The update feed, from its text to the package entry and its signature file: nothing it holds
// stops the reading with anything but a refusal. Version order is a total order on what reads.

#include <cstdint>
#include <string>

#include "app/minisign.hpp"
#include "app/updater_feed.hpp"
#include "app/updater_version.hpp"
#include "fuzz_check.hpp"

namespace app = veltrom::app;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto installed = app::parse_semver("0.8.96-beta.2+build.5");
  std::string_view text = veltrom::fuzz::as_text(data, size);

  if (auto version = app::parse_semver(text)) {
    check(app::compare_semver(*version, *version) == 0, "a version differs from itself");
    check(app::compare_semver(*version, *installed) == -app::compare_semver(*installed, *version),
          "version order is not antisymmetric");
  }

  auto parsed = veltrom::json::parse(text);
  if (!parsed) return 0;
  auto release = app::read_release(*parsed);
  if (!release) return 0;
  if (auto offered = app::parse_semver(release->version)) (void)app::compare_semver(*offered, *installed);
  const veltrom::json::Value* entry =
      release->platforms.is_object() ? release->platforms.find("linux-x86_64") : nullptr;
  if (entry == nullptr) return 0;
  auto package = app::read_platform(*entry);
  if (!package) return 0;
  auto signature_file = app::decode_base64(package->signature);
  if (signature_file) (void)app::parse_minisign_signature(*signature_file);
  return 0;
}
