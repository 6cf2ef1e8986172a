#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Folder bookmarks: what lets the server find a folder the administrator picked again after a
// relaunch. A bookmark is the JSON object {"path": absolute path, "device": st_dev, "inode":
// st_ino}. Resolving gives the path back; it fails when the folder is missing and is stale when
// the path now names another file (a different device or inode). Starting access checks that the
// folder can be read; giving access back has nothing to release on Linux.
namespace marquelle::bookmark {

// Absent, with `failure` describing why, when the path cannot be examined.
std::optional<nlohmann::json> create(const std::string& path, std::string& failure);

struct Resolution {
  enum class Status {
    resolved,   // the folder is there (possibly stale)
    missing,    // a well-formed bookmark whose folder is not there now (an unmounted disk)
    malformed,  // not a bookmark at all
  };
  Status status = Status::malformed;
  std::string path;
  bool stale = false;
  std::string failure;  // the description of a failed resolution
};

Resolution resolve(const nlohmann::json& data);

// True when the folder can be listed and entered.
bool startAccessing(const std::string& path);
void stopAccessing(const std::string& path);

}  // namespace marquelle::bookmark
