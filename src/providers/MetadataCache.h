#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/AppLogger.h"
#include "providers/JsonDecoding.h"

namespace marquelle {

// The on-disk cache of metadata look-ups: one JSON file per key, at
//
//   <cacheDirectory>/<first two hex digits of H>/<H>.json     H = lower-case SHA-256 hex of the key
//
// holding exactly the JSON form of the stored value (no envelope). Entries never expire; deleting
// files by hand is safe. Files are 0600 in 0700 folders; each write replaces the file atomically.
//
// Concurrency: one operation at a time under mutex_ (reads, decodes, encodes and writes happen
// inside the lock), so a get() never sees a half-written set(). Blocking file I/O: call from
// worker threads.
class MetadataCache {
 public:
  // An entry file larger than this is treated as unreadable.
  static constexpr std::size_t kMaxEntryBytes = 16 * 1024 * 1024;

  // Creates the folder (and its parents) when missing; a failure is ignored.
  explicit MetadataCache(std::filesystem::path cacheDirectory);

  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
  std::filesystem::path cacheFilePath(std::string_view key) const;

  // The value stored under `key`, or nullopt when there is none. An entry that cannot be read or
  // decoded as T is logged (warning), deleted and reported as absent. Never throws.
  template <typename T>
  std::optional<T> get(std::string_view key) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> text;
    try {
      text = readEntryLocked(key);
      if (!text) return std::nullopt;
      T value = parseJson(*text).template get<T>();
      logHit(key);
      return value;
    } catch (const std::exception& error) {
      discardLocked(key, error.what());
      return std::nullopt;
    }
  }

  // Stores `value` under `key`, replacing an earlier value. On an encoding or write failure logs
  // an error line and rethrows the failure.
  template <typename T>
  void set(std::string_view key, const T& value) {
    std::lock_guard lock(mutex_);
    std::string text;
    try {
      text = nlohmann::json(value).dump();
    } catch (const std::exception& error) {
      logWriteFailure(key, error.what());
      throw;
    }
    writeEntryLocked(key, text);
  }

 private:
  // nullopt when no file exists; throws when one exists but cannot be read.
  std::optional<std::string> readEntryLocked(std::string_view key) const;
  void writeEntryLocked(std::string_view key, const std::string& text);
  void discardLocked(std::string_view key, std::string_view reason);
  void logHit(std::string_view key) const;
  void logWriteFailure(std::string_view key, std::string_view reason) const;

  const std::filesystem::path cacheDirectory_;
  AppLogger logger_{"MetadataCache"};
  std::mutex mutex_;  // serialises every operation on the entry files
};

}  // namespace marquelle
