#include <fstream>

#include <gtest/gtest.h>

#include "platform/HostName.h"
#include "platform/LanAddresses.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

TEST(HostName, TheComputerNameIsThePrettyNameElseTheHostName) {
  testing::TempHome home;
  const std::filesystem::path machineInfo = home.root() / "machine-info";
  const struct {
    const char* file;  // nullptr: no file
    const char* host;
    const char* expected;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Living Room Server\"\nICON_NAME=computer\n", "vm", "Living Room Server"},
      {"ICON_NAME=computer\nPRETTY_HOSTNAME='Films & TV'\n", "vm", "Films & TV"},
      {"PRETTY_HOSTNAME=Plain\n", "vm", "Plain"},
      {"PRETTY_HOSTNAME=\"\"\n", "vm", "vm"},
      {nullptr, " vm \n", "vm"},
      {nullptr, "", "Marquelle Server"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(machineInfo);
    if (c.file != nullptr) std::ofstream(machineInfo) << c.file;
    EXPECT_EQ(computerName(machineInfo, c.host), c.expected) << (c.file ? c.file : "(no file)");
  }
}

}  // namespace
}  // namespace marquelle

namespace marquelle {
namespace {

TEST(LanAddresses, OnlyAddressesALocalClientCanReach) {
  const std::vector<InterfaceAddress> interfaces = {
      {"lo", "127.0.0.1", false, true, true},
      {"lo", "::1", true, true, true},
      {"eth0", "fe80::1%eth0", true, true, false},
      {"eth0", "FE9A::2%eth0", true, true, false},
      {"eth0", "fd00::20", true, true, false},
      {"eth0", "192.168.1.20", false, true, false},
      {"wlan0", "10.0.0.7", false, false, false},  // down
      {"wlan1", "169.254.3.4", false, true, false},
      {"docker0", "172.17.0.1", false, true, false},
      {"veth12ab", "172.17.0.5", false, true, false},
      {"virbr0", "192.168.122.1", false, true, false},
      {"br-4f2a", "172.18.0.1", false, true, false},
      {"eth1", "192.168.1.20", false, true, false},  // the same address twice
      {"eth1", "10.1.2.3", false, true, false},
  };
  EXPECT_EQ(lanAddresses(interfaces), (std::vector<std::string>{"192.168.1.20", "10.1.2.3", "fd00::20"}));
  EXPECT_TRUE(lanAddresses({}).empty());
}

}  // namespace
}  // namespace marquelle
