#pragma once

#include <string>
#include <vector>

namespace marquelle {

// One address of one network interface, as the system lists them.
struct InterfaceAddress {
  std::string interfaceName;
  std::string address;  // numeric: "192.168.1.20", "fd00::5", "fe80::1%eth0"
  bool ipv6 = false;
  bool up = true;
  bool loopback = false;
};

// Every address of every interface (getifaddrs); empty when the system cannot list them.
std::vector<InterfaceAddress> systemInterfaceAddresses();

// The addresses a client on the local network reaches this machine at: interfaces that are up,
// not loopback, not link-local (169.254/16, fe80::/10) and not a container's or a virtual
// machine's bridge (docker, veth, virbr, br-, cni, podman, lxcbr); IPv4 first, each address once,
// otherwise in the system's order.
std::vector<std::string> lanAddresses(const std::vector<InterfaceAddress>& interfaces);
std::vector<std::string> lanAddresses();

}  // namespace marquelle
