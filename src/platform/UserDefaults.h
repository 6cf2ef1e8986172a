#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace marquelle {

// The persistent settings store: one JSON object in <configuration folder>/defaults.json whose
// top-level keys are the settings' names ("com.ostrel.Marquelle.serverPort", "fileLoggingEnabled").
// Numbers and booleans are JSON numbers and booleans; lists and structured values are JSON; binary
// data is a base64 string.
//
// Concurrency: every member is safe from any thread. The in-memory object is guarded by mutex_;
// each change is written through to disk atomically (temporary file, fsync, rename; mode 0600 in a
// 0700 folder) before the call returns, so a crash mid-write leaves the previous file intact.
// Observers are called after the change, outside the lock, on the thread that made it.
class UserDefaults {
 public:
  using Observer = std::function<void(const std::string& key)>;

  // Opens (or prepares to create) the store in `file`. A file that cannot be read or parsed as a
  // JSON object is moved to "<name>.malformed-<unix time>" (kept, never deleted or overwritten)
  // and the store starts empty; loadProblem() then describes what happened so the caller can log
  // it. An empty file is an empty store.
  explicit UserDefaults(std::filesystem::path file);

  // The process-wide store, created on first use at AppPaths::configurationDirectory().
  static std::shared_ptr<UserDefaults> standard();
  // Replaces the process-wide store (tests point it at a temporary home).
  static void setStandard(std::shared_ptr<UserDefaults> defaults);

  const std::filesystem::path& file() const { return file_; }
  std::optional<std::string> loadProblem() const;

  bool contains(std::string_view key) const;
  std::optional<nlohmann::json> value(std::string_view key) const;

  // Typed reads: nullopt when the key is absent or holds another type. Integer reads accept a
  // whole-valued JSON number; double reads accept any number.
  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<std::int64_t> integerValue(std::string_view key) const;
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::string> stringValue(std::string_view key) const;
  std::optional<std::vector<std::uint8_t>> dataValue(std::string_view key) const;
  std::optional<std::vector<std::string>> stringArrayValue(std::string_view key) const;

  // Foundation-style reads with the usual fallbacks for an absent key.
  bool boolForKey(std::string_view key) const { return boolValue(key).value_or(false); }
  std::int64_t integerForKey(std::string_view key) const { return integerValue(key).value_or(0); }
  double doubleForKey(std::string_view key) const { return doubleValue(key).value_or(0.0); }

  // Stores the value and writes the file before returning. Throws std::invalid_argument (nothing
  // changed) when the value holds text that is not valid UTF-8, and the file error (nothing
  // changed, in memory or on disk) when the file cannot be written.
  void set(std::string_view key, nlohmann::json value);
  void setData(std::string_view key, const std::vector<std::uint8_t>& bytes);
  void remove(std::string_view key);

  // Registers an observer called with the key after every change that altered a stored value.
  // Returns a token; the observer stays registered while the token lives.
  [[nodiscard]] std::shared_ptr<void> observe(Observer observer);

 private:
  void load();
  void persistLocked(const nlohmann::json& snapshot);
  void restore(const std::string& key, std::optional<nlohmann::json> previous);
  void notify(const std::string& key);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();  // guarded by mutex_
  std::optional<std::string> loadProblem_;            // guarded by mutex_
  std::mutex writeMutex_;                             // serialises file writes in change order
  std::mutex observersMutex_;
  std::vector<std::weak_ptr<Observer>> observers_;  // guarded by observersMutex_
};

}  // namespace marquelle
