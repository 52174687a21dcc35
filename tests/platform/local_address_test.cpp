#include "platform/local_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veltrom::platform {
namespace {

// An IPv6 link-local address of this machine, the interfaces that have it and one that has not.
struct LinkLocal {
  std::string address;
  std::string name;  // the first interface that has it
  unsigned index = 0;
  std::optional<std::string> other;  // an interface without it
};

std::optional<LinkLocal> find_link_local() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<LinkLocal> found;
  std::set<std::string> holders;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (!IN6_IS_ADDR_LINKLOCAL(&a)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    if (!found) found = LinkLocal{text, i->ifa_name, ::if_nametoindex(i->ifa_name), std::nullopt};
    if (found->address == text) holders.insert(i->ifa_name);
  }
  ::freeifaddrs(list);
  if (!found) return std::nullopt;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
      if (!holders.contains(n->if_name)) {
        found->other = n->if_name;
        break;
      }
    }
    ::if_freenameindex(names);
  }
  return found;
}

// The lowest interface index that no interface has.
unsigned unused_index() {
  char name[IF_NAMESIZE] = {};
  unsigned index = 1;
  while (::if_indextoname(index, name) != nullptr) ++index;
  return index;
}

// A scope names the interface a link-local address is bound on: it must be one that has the
// address, and the address needs one.
TEST(LocalAddress, ALinkLocalAddressNeedsTheScopeOfItsInterface) {
  const std::optional<LinkLocal> ll = find_link_local();
  if (!ll) GTEST_SKIP() << "no interface of this machine has an IPv6 link-local address";
  struct Case {
    std::string address;
    std::optional<std::string> why;  // none: accepted
  };
  std::vector<Case> cases = {
      {ll->address + "%" + ll->name, std::nullopt},
      {ll->address + "%" + std::to_string(ll->index), std::nullopt},
      {ll->address, "a link-local address needs the scope of its interface, as in " + ll->address + "%" + ll->name},
      {ll->address + "%no-such-if", "no interface of this machine is named no-such-if"},
      {ll->address + "%" + std::to_string(unused_index()),
       "no interface of this machine has the index " + std::to_string(unused_index())},
      {"127.0.0.1%" + ll->name, "not an IP address"},  // IPv4 takes no scope
  };
  if (ll->other) {
    const std::string on_other = "not an address of interface " + *ll->other + " (it is on " + ll->name + ")";
    cases.push_back({ll->address + "%" + *ll->other, on_other});
    cases.push_back({ll->address + "%" + std::to_string(::if_nametoindex(ll->other->c_str())), on_other});
  }
  for (const auto& c : cases) {
    const auto checked = check_local_address(c.address);
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), c.why) << c.address;
  }
}

}  // namespace
}  // namespace veltrom::platform
