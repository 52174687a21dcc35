#include "platform/local_address.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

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

using AddressInfo = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The text read as the ICE agent reads it: getaddrinfo for a numeric host, which stops at a NUL.
AddressInfo numeric_address(const std::string& text) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (text.find('\0') != std::string::npos || ::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) {
    found = nullptr;
  }
  return {found, ::freeaddrinfo};
}

bool is_link_local(const sockaddr* sa) {
  return sa->sa_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

// The index of the interface a scope names: an interface name, else a decimal index (the order
// in which the system's resolver reads a scope).
std::expected<unsigned, std::string> scope_index(const std::string& scope) {
  if (scope.empty()) return std::unexpected(std::string("the scope is empty"));
  if (scope.find('\0') == std::string::npos) {
    if (const unsigned index = ::if_nametoindex(scope.c_str()); index != 0) return index;
  }
  if (scope.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected("no interface of this machine is named " + scope);
  }
  unsigned index = 0;
  const auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), index);
  char name[IF_NAMESIZE] = {};
  if (ec != std::errc() || end != scope.data() + scope.size() || index == 0 ||
      ::if_indextoname(index, name) == nullptr) {
    return std::unexpected("no interface of this machine has the index " + scope);
  }
  return index;
}

}  // namespace

std::expected<std::string, std::string> check_local_address(std::string_view address) {
  const std::string text(address);
  const std::size_t percent = text.find('%');
  const std::string bare = text.substr(0, percent);
  const AddressInfo wanted = numeric_address(bare);
  if (!wanted) return std::unexpected(std::string("not an IP address"));
  const std::string_view wanted_bytes = address_bytes(wanted->ai_addr);
  if (wanted_bytes.empty()) return std::unexpected(std::string("not an IP address"));
  // A scope names the one interface the address must be on; an IPv4 address has none.
  unsigned scope = 0;
  if (percent != std::string::npos) {
    if (wanted->ai_addr->sa_family != AF_INET6) return std::unexpected(std::string("an IPv4 address takes no scope"));
    auto index = scope_index(text.substr(percent + 1));
    if (!index) return std::unexpected(std::move(index.error()));
    scope = *index;
  }

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::unexpected("the machine's addresses cannot be listed: " + core::os_error_text(errno));
  }
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> interfaces(list, ::freeifaddrs);
  const ifaddrs* holder = nullptr;  // the first interface that has the address
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != wanted->ai_addr->sa_family ||
        address_bytes(i->ifa_addr) != wanted_bytes) {
      continue;
    }
    if (scope == 0 || ::if_nametoindex(i->ifa_name) == scope) {
      holder = i;
      break;
    }
    if (holder == nullptr) holder = i;
  }
  if (holder == nullptr) return std::unexpected(std::string("not an address of this machine"));
  const std::string holder_name = holder->ifa_name;
  // A link-local address is bound on its interface only: the scope must name it.
  if (scope == 0 && is_link_local(wanted->ai_addr)) {
    return std::unexpected("a link-local address needs the scope of its interface, as in " + text + "%" + holder_name);
  }
  if (scope != 0 && ::if_nametoindex(holder->ifa_name) != scope) {
    char name[IF_NAMESIZE] = {};
    ::if_indextoname(scope, name);
    return std::unexpected("not an address of interface " + std::string(name) + " (it is on " + holder_name + ")");
  }
  if (scope == 0) return text;
  return bare + "%" + std::to_string(scope);
}

}  // namespace veltrom::platform
