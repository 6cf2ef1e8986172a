#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "logging/AppLogger.h"

namespace marquelle {

// One item a scan found: a media file, or a folder in Blu-ray disc layout handled as one unit.
struct DiscoveredMedia {
  enum class Kind { file, blurayDisc };
  Kind kind = Kind::file;
  std::string path;  // absolute
  bool operator==(const DiscoveredMedia&) const = default;
};

// What a walk of one location needs from outside, so tests can give their own answers.
struct DiscoveryRules {
  // True for a folder that is excluded from the library (or lies inside an excluded one).
  std::function<bool(const std::string& path)> isExcluded;
  // Folders inside the location (named as the walk meets them) that another location lists, so
  // that each file is walked once per scan: not entered.
  std::set<std::string, std::less<>> listedElsewhere;
  // Most items one walk lists; the walk stops there with a warning.
  std::size_t maximumItems = 1'000'000;
  // Deepest folder level below the location that is walked.
  std::size_t maximumDepth = 128;
};

// Which of the locations (in list order) walks what: a file belongs to the first location that
// holds it, as the path mapper places it. For each location, none when an earlier one holds the
// whole of it (it is not walked: the name of that earlier location), otherwise the folders inside
// it that earlier locations list, as its walk names them.
struct LocationWalk {
  std::optional<std::string> heldBy;
  std::set<std::string, std::less<>> listedElsewhere;
};
std::vector<LocationWalk> planLocationWalks(const std::vector<std::string>& locations);

// Walks one location and lists its media files (video, audio and image extensions) and Blu-ray
// folders in the order the walk meets them: each folder's entries in directory order, a
// sub-folder's contents right after it. Never enters hidden entries (names beginning with "."),
// excluded folders, photo folders or Blu-ray folders, and never follows a symbolic link to a
// folder; a link to a regular file is listed like the file (whether its target lies in a
// location is decided when the file is processed). Only regular files are listed, never pipes or
// devices. Unreadable folders yield nothing; the walk stops early when `stop` is requested.
// Blocks on the file system: run it off I/O threads.
std::vector<DiscoveredMedia> discoverMediaFiles(const std::string& location, const DiscoveryRules& rules,
                                                const AppLogger& logger, std::stop_token stop = {});

}  // namespace marquelle
