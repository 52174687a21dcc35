#pragma once

// Finding, among the open sockets of an HTTP handle, the kept-alive connection a request is about
// to go out on, and whether it is still clean.

#include <span>
#include <string_view>

namespace veltrom::session::http {

// Whether the connection between these two ends (addresses as libcurl writes them, IPv4 dotted or
// IPv6 text) is among `sockets`, open, with nothing to read and no error. A connection is known by
// both of its ends: the kernel gives one local port to connections to different peers, and one
// of them that its peer closed says nothing of the others.
bool kept_connection_clean(std::span<const int> sockets, std::string_view local_ip, int local_port,
                           std::string_view remote_ip, int remote_port);

}  // namespace veltrom::session::http
