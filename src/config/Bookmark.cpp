/*
 * Records a path with the device and inode numbers that stat reports for it, and later checks such
 * a record against the file system. create() makes the record; resolve() validates its shape, runs
 * stat on the stored path again and compares the numbers. Both hand failures back as text, and
 * nothing is remembered between calls.
 */
#include "config/Bookmark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace marquelle::bookmark {

std::optional<nlohmann::json> create(const std::string& path, std::string& failure) {
  struct stat info {};
  if (path.empty() || path.front() != '/') {
    failure = "The path is not absolute.";
    return std::nullopt;
  }
  // stat follows symbolic links, so for a link the numbers are those of its target.
  if (::stat(path.c_str(), &info) != 0) {
    failure = std::strerror(errno);
    return std::nullopt;
  }
  return nlohmann::json{{"path", path},
                        {"device", static_cast<std::uint64_t>(info.st_dev)},
                        {"inode", static_cast<std::uint64_t>(info.st_ino)}};
}

namespace {

// A stat number as stored: a JSON integer that is not negative (one read back from the file is
// unsigned, one set in this run may be signed).
bool isStatNumber(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

// The status starts as malformed, so the early returns only have to fill in the failure text.
Resolution resolve(const nlohmann::json& data) {
  Resolution result;
  const auto path = data.is_object() ? data.find("path") : data.end();
  const auto device = data.is_object() ? data.find("device") : data.end();
  const auto inode = data.is_object() ? data.find("inode") : data.end();
  if (!data.is_object() || path == data.end() || !path->is_string() || device == data.end() ||
      !isStatNumber(*device) || inode == data.end() || !isStatNumber(*inode)) {
    result.failure = "The bookmark data isn't in the correct format.";
    return result;
  }
  result.path = path->get<std::string>();
  if (result.path.empty() || result.path.front() != '/') {
    result.failure = "The bookmark data isn't in the correct format.";
    return result;
  }
  struct stat info {};
  if (::stat(result.path.c_str(), &info) != 0) {
    // Any stat error counts as missing, a denied permission too. The path is already set, so the
    // caller can keep the entry.
    result.status = Resolution::Status::missing;
    result.failure = fmt::format("{}: {}", result.path, std::strerror(errno));
    return result;
  }
  result.status = Resolution::Status::resolved;
  // One differing number is enough: stored inode 41 and current inode 52 give a stale result that
  // still counts as resolved.
  result.stale = static_cast<std::uint64_t>(info.st_dev) != device->get<std::uint64_t>() ||
                 static_cast<std::uint64_t>(info.st_ino) != inode->get<std::uint64_t>();
  return result;
}

bool startAccessing(const std::string& path) { return ::access(path.c_str(), R_OK | X_OK) == 0; }

void stopAccessing(const std::string& /*path*/) {}

}  // namespace marquelle::bookmark
