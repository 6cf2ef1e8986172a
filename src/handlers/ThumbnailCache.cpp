/*
 * Turns the parameters of a thumbnail into a file name and moves image bytes to and from that
 * file. A caller runs keyText, then cacheKey, and hands the digest to read or save, which both
 * find the file through entryPath.
 */
#include "handlers/ThumbnailCache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "platform/FileUtil.h"
#include "platform/Sha256.h"

namespace marquelle {

namespace fs = std::filesystem;

std::string ThumbnailCache::offsetText(double offsetSeconds) {
  // A whole number such as 12 ends up as "12.0"; 12.5 and 1e+20 already carry a mark, and nan or
  // inf stay bare.
  std::string text = fmt::format("{}", offsetSeconds);
  if (std::isfinite(offsetSeconds) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string ThumbnailCache::keyText(std::string_view prefix, std::string_view subject, double offsetSeconds,
                                    std::int32_t maxWidth, std::int32_t maxHeight, std::int32_t quality) {
  return fmt::format("{}{}|{}|{}|{}|{}", prefix, subject, offsetText(offsetSeconds), maxWidth, maxHeight, quality);
}

std::string ThumbnailCache::cacheKey(std::string_view keyText) { return sha256Hex(keyText); }

fs::path ThumbnailCache::entryPath(const std::string& cacheKey) const {
  return folder_ / cacheKey.substr(0, 2) / (cacheKey + ".jpg");
}

std::optional<std::string> ThumbnailCache::read(const std::string& cacheKey) const {
  const fs::path file = entryPath(cacheKey);
  std::error_code error;
  if (!fs::exists(file, error)) return std::nullopt;
  std::string bytes = readWholeFile(file);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

void ThumbnailCache::save(const std::string& bytes, const std::string& cacheKey) const {
  const fs::path file = entryPath(cacheKey);
  // The root is made on its own first: create_directories returns true only for the last folder of
  // the path, so a root created on the way to the subfolder would miss its 0700. A folder that
  // already exists keeps its mode.
  for (const fs::path& folder : {folder_, file.parent_path()}) {
    std::error_code error;
    if (fs::create_directories(folder, error)) {
      ::chmod(folder.c_str(), 0700);
    } else if (error) {
      throw fs::filesystem_error("Could not create the thumbnail folder", folder, error);
    }
  }
  writeFileAtomically(file, bytes);
}

}  // namespace marquelle
