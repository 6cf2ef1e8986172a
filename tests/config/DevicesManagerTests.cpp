/*
 * Checks the list of known devices that DevicesManager keeps in the user defaults, along with the
 * ISO 8601 text form its dates are stored in. Each manager made by the fixture works on the same
 * defaults, so making another one plays the part of a relaunch and shows what was really stored.
 * Tests add and remove devices through the manager, then compare its list, the stored JSON and the
 * log. Together they pin down the list's rules: adding an id again replaces its entry, the newest
 * addition stands last, and sizes are bounded.
 */
#include <atomic>
#include <fmt/format.h>
#include <thread>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "config/DevicesManager.h"
#include "platform/UserDefaults.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

// Just for texts known to parse, because dereferencing an empty optional is undefined. Malformed
// texts are given to parseISO8601 directly.
std::chrono::system_clock::time_point at(std::string_view text) { return *parseISO8601(text); }

struct DevicesFixture : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture logs;

  std::unique_ptr<DevicesManager> make() { return std::make_unique<DevicesManager>(home.defaults()); }
  // The id fills both the id and the identifier field, so it is copied and not moved.
  KnownDevice device(std::string id, std::string name, std::string_view when = "2026-03-01T18:05:09Z") {
    return {id, std::move(name), id, at(when)};
  }
  // A missing key comes back as JSON null, which differs from an empty array, so a test can tell a
  // key that was never stored from an emptied list.
  nlohmann::json stored() { return home.defaults()->value(DevicesManager::kDevicesKey).value_or(nullptr); }
};

TEST(ISO8601, FormatsAndParsesWholeSecondsInUTC) {
  const auto time = at("2026-03-01T18:05:09Z");
  EXPECT_EQ(formatISO8601(time), "2026-03-01T18:05:09Z");
  EXPECT_EQ(formatISO8601(time + 999ms), "2026-03-01T18:05:09Z") << "fractions are dropped";
  // Offsets are applied to reach UTC: 19:05:09 at +01:00 and 17:35:09 at -00:30 are both
  // 18:05:09Z.
  EXPECT_EQ(parseISO8601("2026-03-01T19:05:09+01:00"), time);
  EXPECT_EQ(parseISO8601("2026-03-01T17:35:09-00:30"), time);
  EXPECT_EQ(formatISO8601(at("1999-12-31T23:59:59Z") + 1s), "2000-01-01T00:00:00Z");
  // Parsing is strict. A missing zone, a fraction, a space for the T and a one-digit offset hour
  // are refused, and 30 February is refused, not carried over into March.
  for (const auto* bad : {"", "2026-03-01", "2026-03-01T18:05:09", "2026-03-01T18:05:09.5Z", "2026-02-30T00:00:00Z",
                          "2026-03-01 18:05:09Z", "2026-13-01T00:00:00Z", "2026-03-01T18:05:09+1:00"}) {
    EXPECT_FALSE(parseISO8601(bad).has_value()) << bad;
  }
}

TEST_F(DevicesFixture, StoredIdsNamesAndTheNumberOfDevicesAreBounded) {
  auto manager = make();
  // Texts beyond their bounds are cut, never inside a character.
  manager->addDevice(device(std::string(5 * 1024 * 1024, 'i'), "\xC3\xA9" + std::string(5 * 1024 * 1024, 'n')));
  // The latest addition is at the back of the list. Its id is made of one-byte characters and so
  // fills the bound exactly.
  const KnownDevice stored = manager->devices().back();
  EXPECT_EQ(stored.id.size(), DevicesManager::kMaxDeviceIdBytes);
  EXPECT_LE(stored.name.size(), DevicesManager::kMaxDeviceNameBytes);
  EXPECT_TRUE(stored.name.starts_with("\xC3\xA9"));
  // The two-byte character at the end does not fit whole, so both its bytes are dropped and just
  // the x's remain.
  manager->addDevice(device(std::string(DevicesManager::kMaxDeviceNameBytes - 1, 'x') + "\xC3\xA9", "odd"));
  EXPECT_EQ(manager->devices().back().id, std::string(DevicesManager::kMaxDeviceNameBytes - 1, 'x'));

  // Beyond the cap the least recently seen go, whatever their place in the list.
  manager->addDevice(device("oldest", "Old", "2020-01-01T00:00:00Z"));
  // The list already holds three devices, so these additions exceed the cap by three. "oldest"
  // stands third but has the earliest date, so it must be among those dropped.
  for (std::size_t i = 0; i < DevicesManager::kMaxKnownDevices; ++i) {
    manager->addDevice(device(fmt::format("device-{}", i), "Phone", "2026-03-01T18:05:09Z"));
  }
  // A new manager reads the list back, which shows that the stored copy is bounded too.
  const auto devices = make()->devices();
  EXPECT_EQ(devices.size(), DevicesManager::kMaxKnownDevices);
  EXPECT_TRUE(std::none_of(devices.begin(), devices.end(), [](const KnownDevice& d) { return d.id == "oldest"; }));
  EXPECT_EQ(devices.back().id, fmt::format("device-{}", DevicesManager::kMaxKnownDevices - 1));
}

// The second login of AAAA1111 replaces its first entry and moves it behind BBBB2222, in memory
// and in the stored JSON alike.
TEST_F(DevicesFixture, TwoLoginsOfOneDeviceLeaveOneEntryWithTheNewerName) {
  auto manager = make();
  EXPECT_TRUE(logs.contains("No saved devices found"));
  manager->addDevice(device("AAAA1111", "Kitchen iPad", "2026-03-01T10:00:00Z"));
  manager->addDevice(device("BBBB2222", "Phone", "2026-03-01T11:00:00Z"));
  manager->addDevice(device("AAAA1111", "Living-room iPad", "2026-03-01T12:00:00Z"));
  const auto devices = manager->devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, "BBBB2222");
  EXPECT_EQ(devices[1], device("AAAA1111", "Living-room iPad", "2026-03-01T12:00:00Z"));
  EXPECT_EQ(stored(), nlohmann::json::parse(R"([
    {"id": "BBBB2222", "name": "Phone", "identifier": "BBBB2222", "lastConnected": "2026-03-01T11:00:00Z"},
    {"id": "AAAA1111", "name": "Living-room iPad", "identifier": "AAAA1111", "lastConnected": "2026-03-01T12:00:00Z"}
  ])"));
  EXPECT_TRUE(logs.contains("Added device: Living-room iPad (AAAA1111)")) << "8 characters are shown whole";
  EXPECT_TRUE(logs.contains("Saved 2 devices"));

  // Nine characters are one too many for the log, so the first eight are shown, followed by dots.
  manager->addDevice(device("123456789", "Watch"));
  EXPECT_TRUE(logs.contains("Added device: Watch (12345678...)"));
}

// Stored dates carry whole seconds, so a time 0.9 seconds into a second reads back as the start of
// that second.
TEST_F(DevicesFixture, RelaunchDropsFractionsAndKeepsOrder) {
  const auto now = std::chrono::system_clock::now();
  make()->addDevice({"X", "Laptop", "X", now});
  logs.clear();
  auto relaunched = make();
  EXPECT_TRUE(logs.contains("Loaded 1 devices"));
  ASSERT_EQ(relaunched->devices().size(), 1u);
  EXPECT_EQ(relaunched->devices()[0].lastConnected, std::chrono::floor<std::chrono::seconds>(now));
}

TEST_F(DevicesFixture, RemovalAndDuplicatesFromTheStore) {
  home.defaults()->set(DevicesManager::kDevicesKey, nlohmann::json::parse(R"([
    {"id": "D", "name": "first", "identifier": "D", "lastConnected": "2026-03-01T10:00:00Z", "extra": 1},
    {"id": "E", "name": "other", "identifier": "E", "lastConnected": "2026-03-01T10:00:00Z"},
    {"id": "D", "name": "second", "identifier": "D", "lastConnected": "2026-03-01T11:00:00Z"}
  ])"));
  auto manager = make();
  ASSERT_EQ(manager->devices().size(), 3u) << "duplicates in the store are loaded as they are";
  // Removes the first entry with this id and leaves the later duplicate in place, so E and
  // "second" remain.
  manager->removeDevice("D");
  EXPECT_TRUE(logs.contains("Removed device: first"));
  ASSERT_EQ(manager->devices().size(), 2u);
  EXPECT_EQ(manager->devices()[1].name, "second");

  // Adding D replaces the leftover duplicate, giving E and "third"; after E is removed, one entry
  // is left.
  manager->addDevice(device("D", "third"));
  manager->removeDevice("E");
  ASSERT_EQ(manager->devices().size(), 1u);
  EXPECT_EQ(manager->devices()[0].name, "third");

  logs.clear();
  manager->removeDevice("nope");
  EXPECT_TRUE(logs.contains("Device not found for removal: nope"));
  EXPECT_EQ(manager->devices().size(), 1u);

  manager->removeDevice("D");
  EXPECT_EQ(stored(), nlohmann::json::array()) << "an empty list is stored, the key kept";
}

// A missing date, a date that does not parse, a number for a date and a value that is not a list
// each make the load fail. The stored value survives the load, and the next addition replaces it
// with a list of one.
TEST_F(DevicesFixture, UnreadableStoredListStartsEmptyUntilTheNextSave) {
  const std::vector<nlohmann::json> bad{
      nlohmann::json::parse(R"([{"id": "D", "name": "n", "identifier": "D"}])"),
      nlohmann::json::parse(R"([{"id": "D", "name": "n", "identifier": "D", "lastConnected": "yesterday"}])"),
      nlohmann::json::parse(R"([{"id": "D", "name": "n", "identifier": "D", "lastConnected": 1700000000}])"),
      "not a list",
  };
  for (const auto& value : bad) {
    home.defaults()->set(DevicesManager::kDevicesKey, value);
    logs.clear();
    auto manager = make();
    EXPECT_TRUE(manager->devices().empty()) << value;
    EXPECT_TRUE(logs.contains("Failed to decode devices: ")) << value;
    EXPECT_EQ(stored(), value) << "kept until the next save";
    manager->addDevice(device("N", "New"));
    EXPECT_EQ(stored().size(), 1u);
  }
}

TEST_F(DevicesFixture, ConcurrentLoginsAreSerialised) {
  auto manager = make();
  // Atomic because the callback may run on several login threads at once.
  std::atomic<int> notifications = 0;
  auto token = manager->observe([&] { ++notifications; });
  std::vector<std::thread> logins;
  for (int thread = 0; thread < 4; ++thread) {
    logins.emplace_back([&, thread] {
      for (int round = 0; round < 25; ++round) {
        // Four threads make 25 additions each, but round % 5 yields five ids, so 100 additions
        // must end as five entries.
        manager->addDevice(device(fmt::format("device-{}", round % 5), fmt::format("name {} {}", thread, round)));
      }
    });
  }
  for (auto& login : logins) {
    login.join();
  }
  EXPECT_EQ(manager->devices().size(), 5u);
  // Which thread's name wins depends on timing, so the stored list is compared with the one in
  // memory and not with fixed names.
  EXPECT_EQ(make()->devices(), manager->devices()) << "what is stored is what is shown";
  EXPECT_GT(notifications, 0);
}

}  // namespace
}  // namespace marquelle
