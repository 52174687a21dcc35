#include "platform/local_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veltrom::platform {
namespace {

// An IPv6 address of this machine (link-local or not), the interfaces that have it and one that
// has not.
struct HeldAddress {
  std::string address;
  std::string name;  // the first interface that has it
  unsigned index = 0;
  std::optional<std::string> other;  // an interface without it
};

std::optional<HeldAddress> find_ipv6(bool link_local) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<HeldAddress> found;
  std::set<std::string> holders;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (IN6_IS_ADDR_LINKLOCAL(&a) != link_local) continue;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    if (!found) found = HeldAddress{text, i->ifa_name, ::if_nametoindex(i->ifa_name), std::nullopt};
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

struct Case {
  std::string address;
  std::expected<std::string, std::string> want;  // the address the ICE agent is given, or why not
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(check_local_address(c.address), c.want) << c.address;
}

// The cases of a scope that every IPv6 address of this machine shares: a scope in name form and
// in index form name the same interface, which must have the address; the agent is given the
// index form.
std::vector<Case> scope_cases(const HeldAddress& held) {
  const std::string index = std::to_string(held.index);
  const std::string unused = std::to_string(unused_index());
  std::vector<Case> cases = {
      {held.address + "%" + held.name, held.address + "%" + index},
      {held.address + "%" + index, held.address + "%" + index},
      {held.address + "%", std::unexpected("the scope is empty")},
      {held.address + "%0", std::unexpected("no interface of this machine has the index 0")},
      {held.address + "%no-such-if", std::unexpected("no interface of this machine is named no-such-if")},
      {held.address + "%" + unused, std::unexpected("no interface of this machine has the index " + unused)},
  };
  if (held.other) {
    const std::string on_other = "not an address of interface " + *held.other + " (it is on " + held.name + ")";
    cases.push_back({held.address + "%" + *held.other, std::unexpected(on_other)});
    cases.push_back(
        {held.address + "%" + std::to_string(::if_nametoindex(held.other->c_str())), std::unexpected(on_other)});
  }
  return cases;
}

// A scope names the interface a link-local address is bound on: it must be one that has the
// address, and the address needs one.
TEST(LocalAddress, ALinkLocalAddressNeedsTheScopeOfItsInterface) {
  const std::optional<HeldAddress> ll = find_ipv6(true);
  if (!ll) GTEST_SKIP() << "no interface of this machine has an IPv6 link-local address";
  std::vector<Case> cases = scope_cases(*ll);
  cases.push_back({ll->address, std::unexpected("a link-local address needs the scope of its interface, as in " +
                                                ll->address + "%" + ll->name)});
  cases.push_back({"127.0.0.1%" + ll->name, std::unexpected("an IPv4 address takes no scope")});
  check(cases);
}

// Any other IPv6 address (::1 on the loopback interface, a unique local one) may carry a scope
// by the same rule, and needs none.
TEST(LocalAddress, AnyIPv6AddressMayNameItsInterface) {
  const std::optional<HeldAddress> held = find_ipv6(false);
  if (!held) GTEST_SKIP() << "no interface of this machine has an IPv6 address that is not link-local";
  std::vector<Case> cases = scope_cases(*held);
  cases.push_back({held->address, held->address});
  check(cases);
}

}  // namespace
}  // namespace veltrom::platform
