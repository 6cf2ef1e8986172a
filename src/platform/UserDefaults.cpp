#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/AppPaths.h"
#include "platform/Base64.h"
#include "platform/FileUtil.h"

namespace marquelle {
namespace {

std::mutex gStandardMutex;
std::shared_ptr<UserDefaults> gStandard;  // guarded by gStandardMutex

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) { load(); }

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard lock(gStandardMutex);
  if (!gStandard) {
    gStandard = std::make_shared<UserDefaults>(AppPaths::configurationDirectory() / "defaults.json");
  }
  return gStandard;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
  std::lock_guard lock(gStandardMutex);
  gStandard = std::move(defaults);
}

void UserDefaults::load() {
  std::error_code error;
  if (!std::filesystem::exists(file_, error)) {
    return;
  }
  std::ifstream in(file_, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!text.empty() && parsed.is_object()) {
    values_ = std::move(parsed);
    return;
  }
  if (text.empty()) {
    return;
  }
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::filesystem::path aside = file_;
  aside += ".malformed-" + std::to_string(stamp);
  std::filesystem::rename(file_, aside, error);
  if (error) {
    loadProblem_ = "The settings file " + file_.string() + " is not a JSON object and could not be moved aside (" +
                   error.message() + "); starting with default settings";
  } else {
    loadProblem_ = "The settings file " + file_.string() + " is not a JSON object; kept it as " + aside.string() +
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
  std::unique_lock write(writeMutex_);
  nlohmann::json snapshot;
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(name);
    if (found != values_.end() && *found == newValue) {
      return;
    }
    values_[name] = std::move(newValue);
    snapshot = values_;
  }
  persistLocked(snapshot);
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
  {
    std::lock_guard lock(mutex_);
    if (values_.erase(name) == 0) {
      return;
    }
    snapshot = values_;
  }
  persistLocked(snapshot);
  write.unlock();
  notify(name);
}

void UserDefaults::persistLocked(const nlohmann::json& snapshot) {
  AppPaths::ensureDirectory(file_.parent_path());
  writeFileAtomically(file_, snapshot.dump(2) + "\n");
}

std::shared_ptr<void> UserDefaults::observe(Observer observer) {
  auto holder = std::make_shared<Observer>(std::move(observer));
  std::lock_guard lock(observersMutex_);
  observers_.push_back(holder);
  return holder;
}

void UserDefaults::notify(const std::string& key) {
  std::vector<std::shared_ptr<Observer>> live;
  {
    std::lock_guard lock(observersMutex_);
    std::erase_if(observers_, [](const std::weak_ptr<Observer>& weak) { return weak.expired(); });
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
