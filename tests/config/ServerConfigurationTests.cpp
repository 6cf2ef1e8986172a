/*
 * Checks how stored settings turn into listener ports and switches. TempHome has to stand before
 * load() is called: load() without a store reads what home.defaults() writes. A missing or refused
 * port falls back to that field's own default. A port passed in by the caller skips both the
 * stored value and the port rule.
 */
#include <gtest/gtest.h>

#include "config/ServerConfiguration.h"
#include "platform/UserDefaults.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

TEST(ServerConfiguration, EmptyStoreGivesTheDefaults) {
  testing::TempHome home;
  const auto configuration = ServerConfiguration::load();
  EXPECT_EQ(configuration.port, 18080);
  EXPECT_FALSE(configuration.plainWSEnabled);
  EXPECT_EQ(configuration.plainPort, 18081);
  EXPECT_TRUE(configuration.hlsEnabled);
  EXPECT_EQ(configuration.hlsPort, 18082);
  EXPECT_FALSE(configuration.httpPollEnabled);
  EXPECT_EQ(configuration.httpPollPort, 18083);
}

TEST(ServerConfiguration, PortRuleKeepsOnly1024To65535) {
  struct Case {
    nlohmann::json stored;
    std::uint16_t expected;
  };
  // The range has to be tested before narrowing to 16 bits: 70000 would wrap to 4464 and -5 to
  // 65531, both inside the range. A number with no fraction, 20000.0, counts as a port, while text
  // does not.
  const std::vector<Case> cases{
      {80, 18080},      {0, 18080},        {-5, 18080},      {1023, 18080},   {1024, 1024},
      {65535, 65535},   {65536, 18080},    {70000, 18080},   {"20000", 18080}, {20000.5, 18080},
      {20000.0, 20000}, {nullptr, 18080},
  };
  for (const auto& [stored, expected] : cases) {
    testing::TempHome home;
    home.defaults()->set(ServerConfiguration::kPortKey, stored);
    home.defaults()->set(ServerConfiguration::kHLSPortKey, stored);
    const auto configuration = ServerConfiguration::load();
    EXPECT_EQ(configuration.port, expected) << stored.dump();
    // Both keys get the same value but fall back separately: 80 gives 18080 and 18082. The test
    // reads 18080 as "refused", so a row that stores 18080 itself would fail here.
    EXPECT_EQ(configuration.hlsPort, expected == 18080 ? 18082 : expected) << stored.dump();
  }
}

TEST(ServerConfiguration, ReadsEveryKeyIncludingThePlainWSPortName) {
  testing::TempHome home;
  auto& defaults = *home.defaults();
  defaults.set("com.ostrel.Marquelle.serverPort", 20000);
  defaults.set("com.ostrel.Marquelle.plainWSEnabled", true);
  defaults.set("com.ostrel.Marquelle.plainWSPort", 20001);
  defaults.set("com.ostrel.Marquelle.hlsEnabled", false);
  defaults.set("com.ostrel.Marquelle.hlsPort", 20002);
  defaults.set("com.ostrel.Marquelle.httpPollEnabled", true);
  defaults.set("com.ostrel.Marquelle.httpPollPort", 20003);
  // The fields are filled by position, and each value differs from its default, so a key that is
  // not read shows up.
  const ServerConfiguration expected{20000, true, 20001, false, 20002, true, 20003};
  EXPECT_EQ(ServerConfiguration::load(), expected);
}

TEST(ServerConfiguration, HLSIsOnOnlyWhileTheKeyIsAbsent) {
  testing::TempHome home;
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, false);
  EXPECT_FALSE(ServerConfiguration::load().hlsEnabled);
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, 1);
  EXPECT_TRUE(ServerConfiguration::load().hlsEnabled) << "a hand-written 1 is on";
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, "no");
  EXPECT_FALSE(ServerConfiguration::load().hlsEnabled) << "a stored value that is no boolean is off";
  home.defaults()->remove(ServerConfiguration::kHLSEnabledKey);
  EXPECT_TRUE(ServerConfiguration::load().hlsEnabled);
}

TEST(ServerConfiguration, ExplicitPortIsUsedWithoutThePortRule) {
  testing::TempHome home;
  home.defaults()->set(ServerConfiguration::kPortKey, 80);
  EXPECT_EQ(ServerConfiguration::load().port, 18080);
  EXPECT_EQ(ServerConfiguration::load(std::uint16_t{80}).port, 80);
  EXPECT_EQ(ServerConfiguration::load(*home.defaults(), std::uint16_t{25000}).port, 25000);
}

}  // namespace
}  // namespace marquelle
