#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marquelle {

// The on-disk thumbnail cache: one file per key text, named by the key's SHA-256 digest in lower-
// case hexadecimal plus ".jpg", inside a subfolder named by the digest's first two characters.
// Folders are created 0700 and files 0600; a file is written to a temporary file and renamed into
// place, so a reader never sees half an image. An empty file counts as missing. Entries are never
// expired: a replaced source keeps its old thumbnail.
//
// Concurrency: no state but the folder; safe from any thread. Every call touches the disk: call
// it off the I/O threads.
class ThumbnailCache {
 public:
  explicit ThumbnailCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The key text: prefix + subject + "|" + offset + "|" + width + "|" + height + "|" + quality,
  // the offset in its shortest exact decimal form with ".0" added to whole numbers.
  static std::string keyText(std::string_view prefix, std::string_view subject, double offsetSeconds,
                             std::int32_t maxWidth, std::int32_t maxHeight, std::int32_t quality);
  static std::string offsetText(double offsetSeconds);
  // The 64-character digest of a key text.
  static std::string cacheKey(std::string_view keyText);

  std::filesystem::path entryPath(const std::string& cacheKey) const;
  // The stored bytes; none when there is no entry or it is empty. Throws
  // std::filesystem::filesystem_error when an entry exists but cannot be read.
  std::optional<std::string> read(const std::string& cacheKey) const;
  // Throws std::filesystem::filesystem_error when the entry cannot be written.
  void save(const std::string& bytes, const std::string& cacheKey) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace marquelle
