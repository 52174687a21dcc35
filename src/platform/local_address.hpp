#pragma once

// The local addresses a peer connection may be told to gather its host candidates on.

#include <expected>
#include <string>
#include <string_view>

namespace veltrom::platform {

// Whether `address` is an address of one of this machine's interfaces now: a numeric IPv4 or
// IPv6 address that an interface has. An IPv6 address may carry a scope, "%name" or "%index",
// which must name an interface that has the address; a link-local address needs one, as it can
// be bound only on its interface. The result is the address as the ICE agent reads it: as
// written, its scope (if any) in index form ("::1%lo" gives "::1%1"). On failure the text says
// why ("not an IP address", "not an address of this machine", "the scope is empty", ...).
std::expected<std::string, std::string> check_local_address(std::string_view address);

}  // namespace veltrom::platform
