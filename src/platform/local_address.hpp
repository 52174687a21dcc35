#pragma once

// The local addresses a peer connection may be told to gather its host candidates on.

#include <expected>
#include <string>
#include <string_view>

namespace veltrom::platform {

// Whether `address` is an address of one of this machine's interfaces now: a numeric IPv4 or
// IPv6 address, read as the ICE agent reads it, that an interface has. A scope ("%name" or
// "%index") must name an interface that has the address, and a link-local address needs one, as
// it can be bound only on its interface. On failure the text says why ("not an IP address", "not
// an address of this machine", ...).
std::expected<void, std::string> check_local_address(std::string_view address);

}  // namespace veltrom::platform
