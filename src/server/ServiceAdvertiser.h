#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/HostName.h"  // the host and computer names announced

namespace marquelle {

// A DNS-SD service to announce on the local network.
struct ServiceAdvertisement {
  std::string name;
  std::string type;  // "_marquelle._tcp"
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txtRecord;  // in this order
};

// Announces the server on the local network. The real one speaks to the Avahi daemon; tests use a
// fake, since mDNS multicast would leave the machine.
class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;
  // Starts announcing (replacing an earlier announcement). Failures are logged, never thrown:
  // without advertisement clients can still connect by address.
  virtual void advertise(const ServiceAdvertisement& service) = 0;
  virtual void withdraw() = 0;
};

// The Avahi advertiser, or none when MARQUELLE_LOOPBACK_ONLY=1 asks that nothing leave the machine.
// Whether MARQUELLE_LOOPBACK_ONLY=1 keeps the server to this machine (no announcement, loopback listeners).
bool isLoopbackOnly();
std::shared_ptr<ServiceAdvertiser> makeServiceAdvertiser();

}  // namespace marquelle
