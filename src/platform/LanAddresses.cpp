/*
 * Lists the machine's interface addresses and picks those that local clients can use. The system
 * query and the selection are separate steps joined by a plain list of entries, so the selection
 * depends on nothing but the list it is given.
 */
#include "platform/LanAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace marquelle {

namespace {

bool isLinkLocal(const InterfaceAddress& entry) {
  if (!entry.ipv6) return entry.address.rfind("169.254.", 0) == 0;
  // fe80::/10: the first three hexadecimal digits are fe8 to feb.
  std::string prefix = entry.address.substr(0, 3);
  // Hexadecimal digits may come in either case, so "FE80::1" must match as well.
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  return prefix == "fe8" || prefix == "fe9" || prefix == "fea" || prefix == "feb";
}

// Matches by the start of the name: "br-1a2b" counts as a bridge, while "br0" does not and its
// addresses are kept.
bool isVirtualBridge(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {"docker", "veth", "virbr", "br-", "cni", "podman",
                                                                "lxcbr"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace

std::vector<InterfaceAddress> systemInterfaceAddresses() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface may be listed without an address, and the family must not be read through a
    // null pointer.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST] = {};
    // getnameinfo needs the size of the structure that belongs to the family. NI_NUMERICHOST keeps
    // it from looking up names, so the result is the address in digits.
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    InterfaceAddress address;
    address.interfaceName = entry->ifa_name != nullptr ? entry->ifa_name : "";
    address.address = host;
    address.ipv6 = family == AF_INET6;
    address.up = (entry->ifa_flags & IFF_UP) != 0;
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    result.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return result;
}

std::vector<std::string> lanAddresses(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  for (const InterfaceAddress& entry : interfaces) {
    if (!entry.up || entry.loopback || entry.address.empty() || isLinkLocal(entry) ||
        isVirtualBridge(entry.interfaceName)) {
      continue;
    }
    std::vector<std::string>& into = entry.ipv6 ? ipv6 : ipv4;
    // The same address on two interfaces is kept once, at its first place. Separate lists per
    // family keep the system's order within each when IPv6 is appended below.
    if (std::find(into.begin(), into.end(), entry.address) == into.end()) into.push_back(entry.address);
  }
  ipv4.insert(ipv4.end(), ipv6.begin(), ipv6.end());
  return ipv4;
}

std::vector<std::string> lanAddresses() { return lanAddresses(systemInterfaceAddresses()); }

}  // namespace marquelle
