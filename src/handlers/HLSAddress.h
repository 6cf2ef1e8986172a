#pragma once

#include <optional>
#include <string>

namespace marquelle {

// The host part of the HLS playlist address a client is given.
//
// (The host name itself comes from localNetworkHostName of platform/HostName.h.)
// The server-side address of the client's connection unless it is loopback ("127.0.0.1", "::1")
// or IPv6 link-local ("fe80:..."); else the host name; else the address as given; else 127.0.0.1.
std::string chooseHLSHost(const std::optional<std::string>& localAddress, const std::optional<std::string>& hostName);
// The text between "http://" and ":": IPv6 addresses in brackets with "%" written as "%25".
std::string formatURLHost(const std::string& host);

}  // namespace marquelle
