/*
 * Hands out the host list as a copy made under a mutex, so later replacements cannot change it.
 */
#include "config/external_hosts.hpp"

#include <mutex>
#include <optional>

namespace veltrom::config {

namespace {

std::mutex hosts_mutex;
// An empty list still replaces the table; only nullopt falls back to it.
std::optional<std::vector<std::string>> replaced_hosts;

}  // namespace

std::vector<std::string> external_url_hosts() {
  std::lock_guard lock(hosts_mutex);
  if (replaced_hosts) return *replaced_hosts;
  return {kExternalUrlHosts.begin(), kExternalUrlHosts.end()};
}

void set_external_url_hosts(std::vector<std::string> hosts) {
  std::lock_guard lock(hosts_mutex);
  replaced_hosts = std::move(hosts);
}

}  // namespace veltrom::config
