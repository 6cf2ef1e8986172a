/*
 * Checks how the computer name is chosen: PRETTY_HOSTNAME from a machine-info file, else the
 * trimmed host name, else a fixed name. Quotes of either kind are stripped, and an empty value
 * counts as none.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/HostName.h"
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
    // Cases share one path, so the last file must go or the nullptr cases would read it.
    std::filesystem::remove(machineInfo);
    if (c.file != nullptr) std::ofstream(machineInfo) << c.file;
    EXPECT_EQ(computerName(machineInfo, c.host), c.expected) << (c.file ? c.file : "(no file)");
  }
}

}  // namespace
}  // namespace marquelle
