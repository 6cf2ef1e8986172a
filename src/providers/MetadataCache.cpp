/*
 * Keeps one text per key in a file named after the key's hash, and sorts I/O problems into absent,
 * unreadable and failed. get reads through readEntryLocked and calls discardLocked when reading or
 * decoding throws; set encodes first and then hands the text to writeEntryLocked. The methods
 * ending in Locked take no lock themselves, so the caller must hold mutex_.
 */
#include "providers/MetadataCache.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/AppPaths.h"
#include "platform/FileUtil.h"
#include "platform/Sha256.h"

namespace marquelle {

namespace fs = std::filesystem;

MetadataCache::MetadataCache(fs::path cacheDirectory) : cacheDirectory_(std::move(cacheDirectory)) {
  try {
    AppPaths::ensureDirectory(cacheDirectory_);
  } catch (const std::exception&) {
    // A folder that cannot be made shows up as a failed write later.
  }
}

fs::path MetadataCache::cacheFilePath(std::string_view key) const {
  // Hashing turns a key of any length, slashes included, into a valid file name of fixed length.
  const std::string digest = sha256Hex(key);
  return cacheDirectory_ / digest.substr(0, 2) / (digest + ".json");
}

std::optional<std::string> MetadataCache::readEntryLocked(std::string_view key) const {
  const fs::path file = cacheFilePath(key);
  std::error_code error;
  const auto status = fs::status(file, error);
  // A failed status query counts as no entry, so get neither logs nor deletes anything; the throws
  // below make it do both.
  if (error || !fs::exists(status)) return std::nullopt;
  if (!fs::is_regular_file(status)) throw fs::filesystem_error("Not a regular file", file, std::make_error_code(std::errc::invalid_argument));
  const auto size = fs::file_size(file);
  if (size > kMaxEntryBytes) {
    throw fs::filesystem_error("Entry too large", file, std::make_error_code(std::errc::file_too_large));
  }
  return readWholeFile(file);
}

void MetadataCache::writeEntryLocked(std::string_view key, const std::string& text) {
  const fs::path file = cacheFilePath(key);
  try {
    try {
      AppPaths::ensureDirectory(file.parent_path());
    } catch (const std::exception&) {
      // The write below reports the failure.
    }
    writeFileAtomically(file, text);
  } catch (const std::exception& error) {
    logWriteFailure(key, error.what());
    throw;
  }
  logger_.debug(fmt::format("Cached value for key: {}", key));
}

void MetadataCache::discardLocked(std::string_view key, std::string_view reason) {
  logger_.warning(fmt::format("Failed to read cache for key {}: {}", key, reason));
  // With an error code, remove reports failure without throwing, which get relies on because it
  // calls this from its catch block.
  std::error_code ignored;
  fs::remove(cacheFilePath(key), ignored);
}

void MetadataCache::logHit(std::string_view key) const { logger_.debug(fmt::format("Cache hit for key: {}", key)); }

void MetadataCache::logWriteFailure(std::string_view key, std::string_view reason) const {
  logger_.error(fmt::format("Failed to write cache for key {}: {}", key, reason));
}

}  // namespace marquelle
