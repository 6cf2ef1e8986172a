/*
 * Keeps settings as one JSON object in memory and mirrors each change to a file. Construction
 * loads that file and tries to set an unusable one aside; typed reads go through value(), which
 * copies under mutex_. set() and remove() follow one path: take writeMutex_, change values_ and
 * copy it under mutex_, write the copy, undo the change if that fails, then release the lock and
 * notify. Where both locks are held, writeMutex_ is taken first, so the two cannot deadlock.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/AppPaths.h"
#include "platform/Base64.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

namespace marquelle {
namespace {

std::mutex gStandardMutex;
std::shared_ptr<UserDefaults> gStandard;  // guarded by gStandardMutex

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) { load(); }

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard lock(gStandardMutex);
  // Also true after setStandard() was given null, which makes the next call open the default file
  // again. Callers that hold a replaced store keep it alive.
  if (!gStandard) {
    gStandard = std::make_shared<UserDefaults>(AppPaths::configurationDirectory() / "defaults.json");
  }
  return gStandard;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
  std::lock_guard lock(gStandardMutex);
  gStandard = std::move(defaults);
}

// Runs from the constructor alone, before another thread can hold the object, so it takes no lock.
// On the failing paths values_ stays the empty object it starts as.
void UserDefaults::load() {
  std::error_code error;
  // symlink_status does not follow a link, so a dangling one counts as present and goes on to the
  // read instead of passing for a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file_, error))) {
    return;
  }
  std::string text;
  std::string reason;
  try {
    text = readWholeFile(file_);
  } catch (const std::filesystem::filesystem_error& failure) {
    // Unreadable (a folder, no permission): never let the next write replace it unseen.
    reason = std::string("could not be read (") + failure.code().message() + ")";
  }
  if (reason.empty()) {
    if (text.empty()) {
      return;  // an empty file is an empty store
    }
    // Without exceptions a syntax error yields a discarded value, for which is_object() is false,
    // so broken text and valid JSON such as [1] take the same path.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      values_ = std::move(parsed);
      return;
    }
    reason = "is not a JSON object";
  }
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // link + unlink never replaces an earlier copy kept aside within the same second.
  std::filesystem::path aside;
  int linkError = 0;
  // A taken name gives EEXIST and the next attempt adds a suffix: with stamp 1700000000, first
  // ".malformed-1700000000", then ".malformed-1700000000-2". Any other error ends the loop at
  // once.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    aside = file_;
    aside += ".malformed-" + std::to_string(stamp) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
    if (::link(file_.c_str(), aside.c_str()) == 0) {
      linkError = 0;
      break;
    }
    linkError = errno;
    if (linkError != EEXIST) break;
  }
  // aside still holds the name last tried, and the rename uses it.
  if (linkError == EPERM || linkError == EXDEV) {
    // No hard links here (a folder, or a file system without them): a rename that may not clobber.
    linkError = ::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  } else if (linkError == 0) {
    ::unlink(file_.c_str());
  }
  if (linkError != 0) {
    loadProblem_ = "The settings file " + file_.string() + " " + reason + " and could not be moved aside (" +
                   std::strerror(linkError) + "); starting with default settings";
  } else {
    loadProblem_ = "The settings file " + file_.string() + " " + reason + "; kept it as " + aside.string() +
                   " and started with default settings";
  }
}

std::optional<std::string> UserDefaults::loadProblem() const {
  std::lock_guard lock(mutex_);
  return loadProblem_;
}

bool UserDefaults::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_.contains(key);
}

// Returns a copy made under the lock, so later changes cannot touch it. A stored JSON null is a
// present value, not nullopt.
std::optional<nlohmann::json> UserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) {
    return std::nullopt;
  }
  return *found;
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
  auto stored = value(key);
  if (!stored || !stored->is_boolean()) {
    return std::nullopt;
  }
  return stored->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integerValue(std::string_view key) const {
  auto stored = value(key);
  if (!stored || !stored->is_number()) {
    return std::nullopt;
  }
  if (stored->is_number_integer()) {
    return stored->get<std::int64_t>();
  }
  if (stored->is_number_unsigned()) {
    const auto unsignedValue = stored->get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  const double number = stored->get<double>();
  // Only whole numbers pass: 8080.0 gives 8080, 80.5 gives nullopt. The limit of 9.0e18 lies below
  // 2^63 (about 9.22e18), so the cast cannot overflow.
  if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.0e18) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
  auto stored = value(key);
  if (!stored || !stored->is_number()) {
    return std::nullopt;
  }
  return stored->get<double>();
}

std::optional<std::string> UserDefaults::stringValue(std::string_view key) const {
  auto stored = value(key);
  if (!stored || !stored->is_string()) {
    return std::nullopt;
  }
  return stored->get<std::string>();
}

std::optional<std::vector<std::uint8_t>> UserDefaults::dataValue(std::string_view key) const {
  auto text = stringValue(key);
  if (!text) {
    return std::nullopt;
  }
  return base64Decode(*text);
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayValue(std::string_view key) const {
  auto stored = value(key);
  if (!stored || !stored->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  // One element of another type rejects the whole list: ["a", 1] gives nullopt, while [] gives an
  // empty vector.
  for (const auto& element : *stored) {
    if (!element.is_string()) {
      return std::nullopt;
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

void UserDefaults::set(std::string_view key, nlohmann::json newValue) {
  const std::string name(key);
  // JSON text holds only UTF-8: a value that cannot be written is refused before anything
  // changes, instead of failing every later write of the whole store.
  try {
    (void)nlohmann::json{{name, newValue}}.dump();
  } catch (const nlohmann::json::exception& failure) {
    throw std::invalid_argument("The setting " + text::escapeControlCharacters(name) +
                                " cannot be stored: " + failure.what());
  }
  // Held from the change through the file write, so snapshots reach the disk in the order of the
  // changes and an older one cannot overwrite a newer. Readers take only mutex_ and do not wait
  // for the disk.
  std::unique_lock write(writeMutex_);
  nlohmann::json snapshot;
  std::optional<nlohmann::json> previous;
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(name);
    if (found != values_.end()) {
      // An equal value causes no write and no notification.
      if (*found == newValue) {
        return;
      }
      previous = *found;
    }
    values_[name] = std::move(newValue);
    snapshot = values_;
  }
  try {
    persistLocked(snapshot);
  } catch (...) {
    restore(name, std::move(previous));
    throw;
  }
  // Released before the observers run, so one of them may itself call set() or remove() without
  // deadlock. Another thread may change the key first, so an observer that reads it can see a
  // newer value.
  write.unlock();
  notify(name);
}

void UserDefaults::setData(std::string_view key, const std::vector<std::uint8_t>& bytes) {
  set(key, base64Encode(bytes));
}

void UserDefaults::remove(std::string_view key) {
  const std::string name(key);
  std::unique_lock write(writeMutex_);
  nlohmann::json snapshot;
  std::optional<nlohmann::json> previous;
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(name);
    if (found == values_.end()) {
      return;
    }
    // Moved out rather than copied, as the entry is erased next; restore() puts it back if the
    // write fails.
    previous = std::move(*found);
    values_.erase(found);
    snapshot = values_;
  }
  try {
    persistLocked(snapshot);
  } catch (...) {
    restore(name, std::move(previous));
    throw;
  }
  write.unlock();
  notify(name);
}

// After a failed write the store keeps what the file holds, so memory and disk never disagree.
void UserDefaults::restore(const std::string& key, std::optional<nlohmann::json> previous) {
  // The callers still hold writeMutex_, so no other change can have come in between. No previous
  // value means the key was new, so it is erased.
  std::lock_guard lock(mutex_);
  if (previous) {
    values_[key] = std::move(*previous);
  } else {
    values_.erase(key);
  }
}

void UserDefaults::persistLocked(const nlohmann::json& snapshot) {
  AppPaths::ensureDirectory(file_.parent_path());
  writeFileAtomically(file_, snapshot.dump(2) + "\n");
}

std::shared_ptr<void> UserDefaults::observe(Observer observer) {
  auto holder = std::make_shared<Observer>(std::move(observer));
  std::lock_guard lock(observersMutex_);
  // The list keeps only a weak reference; the returned token owns the callback, so dropping it
  // ends the registration.
  observers_.push_back(holder);
  return holder;
}

void UserDefaults::notify(const std::string& key) {
  std::vector<std::shared_ptr<Observer>> live;
  {
    std::lock_guard lock(observersMutex_);
    std::erase_if(observers_, [](const std::weak_ptr<Observer>& weak) { return weak.expired(); });
    // Strong references keep each callback alive for this round even if its token is dropped
    // meanwhile. Calling them after the lock is released lets an observer register another.
    for (const auto& weak : observers_) {
      if (auto strong = weak.lock()) {
        live.push_back(std::move(strong));
      }
    }
  }
  for (const auto& observer : live) {
    (*observer)(key);
  }
}

}  // namespace marquelle
