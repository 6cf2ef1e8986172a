#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ObserverList.h"
#include "logging/AppLogger.h"
#include "platform/UserDefaults.h"

namespace marquelle {

// A device that has logged in.
struct KnownDevice {
  std::string id;          // the device identifier given at login
  std::string name;        // the device name given at login
  std::string identifier;  // the device identifier again
  std::chrono::system_clock::time_point lastConnected;  // whole seconds once stored

  bool operator==(const KnownDevice&) const = default;
};

// Times in the stored form: ISO 8601 in UTC with whole seconds, "2026-03-01T18:05:09Z".
std::string formatISO8601(std::chrono::system_clock::time_point time);
// Accepts "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset; absent otherwise.
std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);

// The record of devices that have logged in, shown on the devices screen. Nothing in the login
// paths reads it. Kept under "com.ostrel.Marquelle.knownDevices" as a JSON array of objects with
// the keys "id", "name", "identifier" and "lastConnected".
//
// Concurrency: the two login paths and the screen call it from different threads; every
// operation (add, remove, with its save) runs whole under operationMutex_, one at a time. Readers
// take the current immutable list (state_, guarded by stateMutex_). Observers are told after a
// change, outside both locks.
class DevicesManager {
 public:
  static constexpr std::string_view kDevicesKey = "com.ostrel.Marquelle.knownDevices";
  // Bounds on what a client can make the server store: the bytes of a device's id (and identifier)
  // and name kept (longer ones are cut at a character boundary), and the devices kept (beyond it
  // the least recently seen are dropped).
  static constexpr std::size_t kMaxDeviceIdBytes = 256;
  static constexpr std::size_t kMaxDeviceNameBytes = 256;
  static constexpr std::size_t kMaxKnownDevices = 200;

  explicit DevicesManager(std::shared_ptr<UserDefaults> defaults = UserDefaults::standard());

  std::vector<KnownDevice> devices() const { return *snapshot(); }

  // Records a login: replaces every entry with the device's id by the device (its texts cut to
  // their bounds), last in the list, drops the least recently seen devices beyond
  // kMaxKnownDevices, and saves before returning. Throws when the record cannot be saved.
  void addDevice(const KnownDevice& device);
  // addDevice for a login, which goes on whatever becomes of the record (a full disk must not lock
  // users out): the failure's text when the record could not be saved, else none. Never throws.
  std::optional<std::string> recordLogin(const KnownDevice& device) noexcept;
  // Forgets the first entry with this id.
  void removeDevice(std::string_view id);

  [[nodiscard]] ObserverToken observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

 private:
  using Devices = std::vector<KnownDevice>;

  std::shared_ptr<const Devices> snapshot() const;
  void publish(Devices devices);  // under operationMutex_; reports a visible change to notify()
  void loadDevices();
  void saveDevices(const Devices& devices);

  AppLogger logger_{"DevicesManager"};
  std::shared_ptr<UserDefaults> defaults_;
  std::mutex operationMutex_;  // serialises add, remove and their saves
  mutable std::mutex stateMutex_;
  std::shared_ptr<const Devices> state_;  // guarded by stateMutex_
  ObserverList observers_;
};

}  // namespace marquelle
