#pragma once

// The hosts whose https pages the back end may open in the default browser.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::config {

inline constexpr auto kExternalUrlHosts = std::to_array<std::string_view>({
    "veltrom.com",
    "www.veltrom.com",
    "api.veltrom.com",  // first brand domain
    "veltrom.com.tr",
    "www.veltrom.com.tr",
    "api.veltrom.com.tr",  // second brand domain
    "instagram.com",
    "www.instagram.com",  //
    "x.com",
    "www.x.com",  //
    "tiktok.com",
    "www.tiktok.com",  //
    "youtube.com",
    "www.youtube.com",  //
    "www.paytr.com",
    "paytr.com",  // payment provider
    "cpp.iyzipay.com",
    "sandbox-cpp.iyzipay.com",  // hosted payment pages
    "api.iyzipay.com",
    "sandbox-api.iyzipay.com",  // payment gateway API
});

// The hosts in force: the table above unless replaced. Only veltrom-ipc and the tests replace
// it (a test service on a loopback address), before anything is opened.
std::vector<std::string> external_url_hosts();
void set_external_url_hosts(std::vector<std::string> hosts);

}  // namespace veltrom::config
