/*
 * Builds the updater's settings and the platform name from constants; a compile-time check ties
 * the feed address to the product domain.
 */
#include "config/updater.hpp"

#include "config/hosts.hpp"
#include "config/target.hpp"

#include <string>

namespace veltrom::config {

namespace {

constexpr bool feed_on_product_domain() {
  constexpr std::string_view scheme = "https://";
  // After the 8-character scheme and 11-character domain the rest must equal the path exactly, so
  // a host such as veltrom.com.tr fails.
  return kUpdateFeedUrl.starts_with(scheme) && kUpdateFeedUrl.substr(scheme.size()).starts_with(kProductDomain) &&
         kUpdateFeedUrl.substr(scheme.size() + kProductDomain.size()) == "/releases/kesto/latest.json";
}
static_assert(feed_on_product_domain(), "the update feed lies on the product's web domain");

}  // namespace

json::Value plugin_configuration() {
  json::Value endpoints = json::Value::array();
  endpoints.as_array().push_back(json::Value(std::string(kUpdateFeedUrl)));
  return json::obj(
      {{"updater", json::obj({{"endpoints", std::move(endpoints)},
                              {"pubkey", std::string(kUpdaterPubkey)},
                              {"windows", json::obj({{"installMode", std::string(kUpdaterInstallMode)}})}})}});
}

std::string_view update_target() {
  // Static because the returned view points into it; an automatic string would leave the view
  // dangling.
  static const std::string target = std::string(kTargetOs) + "-" + std::string(kTargetArch);
  return target;
}

}  // namespace veltrom::config
