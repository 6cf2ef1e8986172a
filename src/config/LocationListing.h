#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marquelle::paths {

// The one rule for which location lists a file: the first location, in the order the locations
// were added, whose folder holds the file (or is it). Folders and files are compared by their
// resolved components (see `resolved`: links followed, ".", "..", repeated and trailing "/"
// gone), so "/a/b/" and a link to "/a/b" are "/a/b", which holds "/a/b/c" but not "/a/bc". The
// scan's walks, the path mapper and the Locations screen all ask here, so they never disagree.
// Resolving reads the file system: build it off I/O threads.
class LocationListing {
 public:
  explicit LocationListing(const std::vector<std::string>& folders);

  std::size_t size() const { return folders_.size(); }
  // False when the folder's links loop or cannot be read: it holds nothing.
  bool resolvable(std::size_t location) const { return folders_[location].has_value(); }
  // Whether location `outer`'s folder holds location `inner`'s (two locations of one folder hold
  // each other).
  bool holds(std::size_t outer, std::size_t inner) const;
  // The components of `inner`'s folder below `outer`'s, which holds it.
  std::vector<std::string> between(std::size_t outer, std::size_t inner) const;

  // Where a path is listed: the location, and the path's components below its folder.
  struct Place {
    std::size_t location = 0;
    std::vector<std::string> below;
  };
  // None when no location holds the path, or it cannot be resolved.
  std::optional<Place> place(std::string_view path) const;
  // The location that lists what lies in `location`'s folder: itself, or one added before it
  // whose folder holds it.
  std::size_t listingOf(std::size_t location) const;

 private:
  std::optional<std::size_t> firstHolder(const std::vector<std::string>& parts) const;

  std::vector<std::optional<std::vector<std::string>>> folders_;  // resolved components
};

}  // namespace marquelle::paths
