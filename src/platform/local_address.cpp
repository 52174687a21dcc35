#include "platform/local_address.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/app_data.hpp"

namespace veltrom::platform {

namespace {

// The address bytes of an IPv4 or IPv6 socket address; empty for other families.
std::string_view address_bytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return {reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return {reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr};
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_local_address(std::string_view address) {
  const std::string text(address);
  // The ICE agent reads the text with getaddrinfo for a numeric host, which stops at a NUL.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (text.find('\0') != std::string::npos || ::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) {
    return std::unexpected(std::string("not an IP address"));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> wanted(found, ::freeaddrinfo);
  const std::string_view wanted_bytes = address_bytes(wanted->ai_addr);
  if (wanted_bytes.empty()) return std::unexpected(std::string("not an IP address"));

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected("the machine's addresses cannot be listed: " + core::os_error_text(errno));
  }
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> interfaces(list, ::freeifaddrs);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == wanted->ai_addr->sa_family &&
        address_bytes(i->ifa_addr) == wanted_bytes) {
      return {};
    }
  }
  return std::unexpected(std::string("not an address of this machine"));
}

}  // namespace veltrom::platform
