/*
 * Keeps the list of devices that have logged in, in memory and as JSON in the user defaults. A
 * change copies the current list, edits the copy, saves it and only then publishes it, so a failed
 * save leaves readers with the old list. Observers are notified last, after the operation lock is
 * released. The file also holds the date format used for storage, whose parser accepts more forms
 * than the formatter writes.
 */
#include "config/DevicesManager.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "platform/Text.h"

namespace marquelle {
namespace {

// The log shows at most this many graphemes of an identifier, followed by "..." when it is longer.
constexpr std::size_t kShownIdentifierLength = 8;

// Reads exactly `count` ASCII digits starting at `at`; signs and spaces fail. On failure `value`
// may hold a partial number, so callers must discard it.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t index = at; index < at + count; ++index) {
    if (text[index] < '0' || text[index] > '9') {
      return false;
    }
    value = value * 10 + (text[index] - '0');
  }
  return true;
}

// The keys must match those decode() asks for. The time loses its fraction of a second here, so a
// reloaded device can differ slightly from the one in memory.
nlohmann::json encode(const KnownDevice& device) {
  return {{"id", device.id},
          {"name", device.name},
          {"identifier", device.identifier},
          {"lastConnected", formatISO8601(device.lastConnected)}};
}

// Throws on the first missing or mistyped key; loadDevices() catches it and gives up the whole
// load.
KnownDevice decode(const nlohmann::json& element) {
  if (!element.is_object()) {
    throw std::runtime_error("an element is not an object");
  }
  const auto text = [&](const char* key) {
    const auto found = element.find(key);
    if (found == element.end() || !found->is_string()) {
      throw std::runtime_error(fmt::format("the key \"{}\" is missing or not a string", key));
    }
    return found->get<std::string>();
  };
  const std::string stamp = text("lastConnected");
  const auto lastConnected = parseISO8601(stamp);
  if (!lastConnected) {
    throw std::runtime_error(fmt::format("\"{}\" is not an ISO 8601 date", stamp));
  }
  // The values follow the field order of KnownDevice. The first three are all strings, so a swap
  // would still compile.
  return {text("id"), text("name"), text("identifier"), *lastConnected};
}

}  // namespace

// Flooring, unlike truncation, also rounds times before 1970 down: half a second before the epoch
// becomes 1969-12-31T23:59:59Z. gmtime_r fills a local struct, so threads don't share a buffer.
std::string formatISO8601(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // tm counts years from 1900 and months from 0, so 126 and 2 are written as 2026-03.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Date and time take 19 characters and the zone at least one. Testing the length first keeps the
  // fixed positions below within the text.
  if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
      text[7] != '-' || !readDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !readDigits(text, 11, 2, hour) || text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' ||
      !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  int offsetMinutes = 0;
  // Everything after the seconds must be the zone, so a fraction such as ".5Z" is refused.
  const std::string_view zone = text.substr(19);
  if (zone == "Z" || zone == "z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int offsetHours = 0, offsetRest = 0;
    if (!readDigits(zone, 1, 2, offsetHours) || !readDigits(zone, 4, 2, offsetRest) || offsetHours > 23 ||
        offsetRest > 59) {
      return std::nullopt;
    }
    // "+02:00" gives 120 and "-05:30" gives -330.
    offsetMinutes = (offsetHours * 60 + offsetRest) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates that don't exist, such as February 30. Second 60 is let through for leap
  // seconds and rolls over into the next minute in the sum below.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // Subtracting the offset turns local time into UTC: 18:05:09+02:00 has minute 5 - 120 = -115,
  // which gives 16:05:09Z.
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute - offsetMinutes} +
         std::chrono::seconds{second};
}

// The empty list comes first because loadDevices() publishes only on success, and snapshot() must
// never return null.
DevicesManager::DevicesManager(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {
  state_ = std::make_shared<const Devices>();
  loadDevices();
}

// The lock covers only the copy of the pointer. The list behind it is never modified, so a reader
// can go on using it after a newer one is published.
std::shared_ptr<const DevicesManager::Devices> DevicesManager::snapshot() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

// The new list is allocated before the lock is taken, which keeps readers' waits short.
void DevicesManager::publish(Devices devices) {
  auto published = std::make_shared<const Devices>(std::move(devices));
  std::lock_guard lock(stateMutex_);
  state_ = std::move(published);
}

void DevicesManager::loadDevices() {
  const auto stored = defaults_->value(kDevicesKey);
  if (!stored) {
    logger_.debug("No saved devices found");
    return;
  }
  // Collected aside and published only when every element decodes, so one bad element leaves the
  // list in memory as it was.
  Devices devices;
  try {
    if (!stored->is_array()) {
      throw std::runtime_error("the stored value is not a JSON array");
    }
    for (const auto& element : *stored) {
      devices.push_back(decode(element));
    }
  } catch (const std::exception& failure) {
    // The stored value stays as it is until the next save replaces it.
    logger_.error(fmt::format("Failed to decode devices: {}", failure.what()));
    return;
  }
  const auto count = devices.size();
  publish(std::move(devices));
  logger_.info(fmt::format("Loaded {} devices", count));
}

// Called under operationMutex_ and before publish(). The exception is passed on so that the caller
// never publishes a list that was not encoded.
void DevicesManager::saveDevices(const Devices& devices) {
  nlohmann::json array = nlohmann::json::array();
  try {
    for (const auto& device : devices) {
      array.push_back(encode(device));
    }
    // Invalid UTF-8 from a client would make the file unreadable later; find it before writing.
    (void)array.dump();
  } catch (const std::exception& failure) {
    // A record that cannot be written is a failure of the login that asked for it.
    logger_.error(fmt::format("Failed to encode devices: {}", failure.what()));
    throw;
  }
  defaults_->set(kDevicesKey, std::move(array));
  logger_.debug(fmt::format("Saved {} devices", devices.size()));
}

namespace {

// At most `limit` bytes of `value`, never ending inside a UTF-8 sequence.
std::string cutToBytes(const std::string& value, std::size_t limit) {
  if (value.size() <= limit) return value;
  // value[end] is the first byte to be dropped. While it is a continuation byte the cut falls
  // inside a character, so it moves back: with a limit of 256 and a three-byte character at 255 to
  // 257, 255 bytes remain.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end);
}

}  // namespace

void DevicesManager::addDevice(const KnownDevice& given) {
  KnownDevice device = given;
  // The id is cut and sanitised before the comparison below, so a repeated login with the same
  // overlong id finds its earlier entry.
  device.id = text::sanitizeUtf8(cutToBytes(device.id, kMaxDeviceIdBytes));
  device.identifier = text::sanitizeUtf8(cutToBytes(device.identifier, kMaxDeviceIdBytes));
  device.name = text::sanitizeUtf8(cutToBytes(device.name, kMaxDeviceNameBytes));
  bool changed = false;
  {
    std::lock_guard guard(operationMutex_);
    const auto current = snapshot();
    Devices next = *current;
    std::erase_if(next, [&](const KnownDevice& entry) { return entry.id == device.id; });
    next.push_back(device);
    // The search stops before the last element, the device just added, so that one stays even if
    // its time is the oldest.
    while (next.size() > kMaxKnownDevices) {
      // The least recently seen; among equals the earliest in the list (the list is kept in the
      // order of logins).
      next.erase(std::min_element(next.begin(), next.end() - 1, [](const KnownDevice& a, const KnownDevice& b) {
        return a.lastConnected < b.lastConnected;
      }));
    }
    // Compared before `next` is moved away. Times count too, so a repeated login with a new time
    // is a change; an identical record already in last place is saved again without a
    // notification.
    changed = next != *current;
    saveDevices(next);
    publish(std::move(next));
    const std::string shown = text::graphemeCount(device.identifier) <= kShownIdentifierLength
                                  ? device.identifier
                                  : text::graphemePrefix(device.identifier, kShownIdentifierLength) + "...";
    logger_.info(fmt::format("Added device: {} ({})", text::escapeControlCharacters(device.name),
                             text::escapeControlCharacters(shown)));
  }
  if (changed) {
    observers_.notify();
  }
}

// Exceptions not derived from std::exception carry no text, so they get a fixed one.
std::optional<std::string> DevicesManager::recordLogin(const KnownDevice& device) noexcept {
  try {
    addDevice(device);
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

void DevicesManager::removeDevice(std::string_view id) {
  {
    std::lock_guard guard(operationMutex_);
    const auto current = snapshot();
    const auto found =
        std::find_if(current->begin(), current->end(), [&](const KnownDevice& entry) { return entry.id == id; });
    if (found == current->end()) {
      logger_.warning(fmt::format("Device not found for removal: {}", text::escapeControlCharacters(id)));
      return;
    }
    Devices next = *current;
    const std::string name = found->name;
    // `found` points into the current list, so its offset is used to erase the same entry from the
    // copy.
    next.erase(next.begin() + (found - current->begin()));
    saveDevices(next);
    publish(std::move(next));
    logger_.info(fmt::format("Removed device: {}", text::escapeControlCharacters(name)));
  }
  // Reached only after a removal; an unknown id returned earlier without saving or notifying.
  observers_.notify();
}

}  // namespace marquelle
