/*
 * Lists the media in a location by a depth-first walk of its folders, judging files by their
 * extension and never opening them. planLocationWalks settles beforehand which location lists a
 * folder that several of them cover, and discoverMediaFiles then walks one location under the
 * rules it is given. Folders to leave out are matched as plain strings, so the plan and the walk
 * both build their paths with joinPath. readFolder sorts each folder, which makes the order of the
 * result independent of the file system.
 */
#include "library/MediaDiscovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "config/LocationListing.h"
#include "config/PathResolution.h"
#include "library/MediaClassification.h"
#include "media/BlurayFolders.h"
#include "platform/MediaExtensions.h"
#include "platform/Text.h"

namespace marquelle {
namespace {

enum class EntryType { directory, file, other };

struct Entry {
  std::string name;
  EntryType type = EntryType::other;
};

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

// Trailing slashes are ignored, so "/Media/Photos/" gives "Photos"; "/" alone gives an empty name.
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A location written with a trailing slash must not produce a double one, or the path would no
// longer equal the same folder's entry in listedElsewhere.
std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

EntryType typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISREG(mode)) return EntryType::file;
  return EntryType::other;
}

// The visible entries of one folder in directory order, with their kinds: a symbolic link counts
// as a file when it leads to a regular file and as nothing otherwise (links to folders are not
// followed). False when the folder cannot be opened.
// Compares digit runs by their value and everything else byte by byte.
bool naturalNameLess(std::string_view a, std::string_view b) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      std::string_view runA = a.substr(i, endA - i);
      std::string_view runB = b.substr(j, endB - j);
      while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
      while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, so "Disc 2" sorts before "Disc
      // 10". Nothing is converted to an integer, so a run of any length cannot overflow.
      if (runA.size() != runB.size()) return runA.size() < runB.size();
      if (runA != runB) return runA < runB;
      i = endA;
      j = endB;
      continue;
    }
    // Compared as unsigned so that non-ASCII bytes sort after ASCII whether or not char is signed.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;  // equal by value ("01" and "1"): a fixed order all the same
}

bool readFolder(const std::string& path, std::vector<Entry>& entries) {
  std::unique_ptr<DIR, DirectoryCloser> directory(opendir(path.c_str()));
  if (!directory) return false;
  // Owned by the directory stream and closed with it. The fstatat calls below resolve entry names
  // against it, so no full path has to be built.
  const int descriptor = dirfd(directory.get());
  while (const dirent* found = readdir(directory.get())) {
    if (found->d_name[0] == '.') continue;  // hidden, and "." / ".."
    Entry entry{found->d_name, EntryType::other};
    struct stat status {};
    switch (found->d_type) {
      case DT_DIR:
        entry.type = EntryType::directory;
        break;
      case DT_REG:
        entry.type = EntryType::file;
        break;
      case DT_LNK:
        // Flags of 0 follow the link. A broken link fails here and stays `other`, as does a link
        // to a folder, which also keeps the walk out of link cycles.
        if (fstatat(descriptor, found->d_name, &status, 0) == 0 && S_ISREG(status.st_mode)) {
          entry.type = EntryType::file;
        }
        break;
      case DT_UNKNOWN:
        // Some file systems report no type. The link itself is examined first: following it at
        // once would make a link to a folder look like a real folder.
        if (fstatat(descriptor, found->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISLNK(status.st_mode)) {
            if (fstatat(descriptor, found->d_name, &status, 0) == 0 && S_ISREG(status.st_mode)) {
              entry.type = EntryType::file;
            }
          } else {
            entry.type = typeOfMode(status.st_mode);
          }
        }
        break;
      default:
        break;
    }
    if (entry.type != EntryType::other) entries.push_back(std::move(entry));
  }
  // Name order, numbers by value, so that the discs of a season ("Disc 2", "Disc 10") and files
  // are indexed in the order a person would list them, whatever the file system's order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return naturalNameLess(a.name, b.name); });
  return true;
}

bool isMediaFileName(std::string_view name) {
  const std::string extension = pathExtension(name);
  return isVideoFileExtension(extension) || isAudioFileExtension(extension) || isImageFileExtension(extension);
}

}  // namespace

std::vector<LocationWalk> planLocationWalks(const std::vector<std::string>& locations) {
  const paths::LocationListing listing(locations);
  // One plan per location at the same index, which is how a caller matches the two lists.
  std::vector<LocationWalk> walks(locations.size());
  for (std::size_t index = 0; index < locations.size(); ++index) {
    if (const std::size_t lister = listing.listingOf(index); lister != index) {
      walks[index].heldBy = locations[lister];
      continue;
    }
    // The folders inside it that locations added before it list, named as its walk names them.
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      // The outer loop has already passed the earlier locations, so their heldBy is final when it
      // is read here.
      if (walks[earlier].heldBy || !listing.holds(index, earlier)) continue;
      std::string folder = locations[index];
      // Adds one component at a time: "/Media" with the parts TV and Kids gives "/Media/TV/Kids".
      for (const std::string& part : listing.between(index, earlier)) folder = joinPath(folder, part);
      walks[index].listedElsewhere.insert(std::move(folder));
    }
  }
  return walks;
}

std::vector<DiscoveredMedia> discoverMediaFiles(const std::string& location, const DiscoveryRules& rules,
                                                const AppLogger& logger, std::stop_token stop) {
  std::vector<DiscoveredMedia> items;
  // The walk below tests only the names of subfolders, so the location's own name has to be tested
  // here.
  if (isPhotoDirectoryName(lastComponent(location))) {
    logger.info(fmt::format("Skipping photo library location: {}", text::escapeControlCharacters(location)));
    return items;
  }

  // One open level of the walk: a folder, its sorted entries and the index of the entry to take
  // next, so the walk resumes there once a subfolder is done. Keeping the levels in a vector
  // avoids recursion on deep trees.
  struct Frame {
    std::string path;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack(1);
  stack.back().path = location;
  if (!readFolder(location, stack.back().entries)) {
    logger.warning(fmt::format("Failed to create enumerator for: {}", text::escapeControlCharacters(location)));
    return items;
  }

  while (!stack.empty()) {
    // A stop returns what was found so far, and the result does not show that it is partial; a
    // caller has to consult its own stop token.
    if (stop.stop_requested()) return items;
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    // The index advances before the entry is handled, so each `continue` below moves on to the
    // next one. Both references point into the stack and may dangle after a push_back, so nothing
    // may use them after the push.
    const Entry& entry = frame.entries[frame.next++];
    std::string path = joinPath(frame.path, entry.name);

    if (entry.type == EntryType::directory) {
      if (rules.isExcluded && rules.isExcluded(path)) {
        logger.debug(fmt::format("Skipping excluded directory: {}", text::escapeControlCharacters(path)));
        continue;
      }
      if (rules.listedElsewhere.contains(path)) {
        logger.debug(fmt::format("Skipping folder another location lists: {}", text::escapeControlCharacters(path)));
        continue;
      }
      if (isPhotoDirectoryName(entry.name)) {
        logger.debug(fmt::format("Skipping photo directory: {}", text::escapeControlCharacters(path)));
        continue;
      }
      // Tested after the exclusions, so an excluded disc is not listed, and before the depth
      // limit, so a disc at the deepest level still is. A disc is one item and is not entered,
      // which keeps its inner files from being listed separately.
      if (isBlurayFolder(path)) {
        logger.info(fmt::format("Discovered BDMV disc at: {}", text::escapeControlCharacters(path)));
        items.push_back({DiscoveredMedia::Kind::blurayDisc, std::move(path)});
      } else if (stack.size() >= rules.maximumDepth) {
        logger.warning(fmt::format("Skipping folder nested too deeply: {}", text::escapeControlCharacters(path)));
        continue;
      } else {
        Frame child;
        child.path = std::move(path);
        readFolder(child.path, child.entries);  // an unreadable folder simply yields nothing
        stack.push_back(std::move(child));
        continue;
      }
    } else if (isMediaFileName(entry.name)) {
      items.push_back({DiscoveredMedia::Kind::file, std::move(path)});
    } else {
      continue;
    }
    // Reached only after an item was added. With a maximum of 3, the third item ends the whole
    // walk, not just the current folder.
    if (items.size() >= rules.maximumItems) {
      logger.warning(fmt::format("Stopped listing {} after {} media items (the most one location may hold)",
                                 text::escapeControlCharacters(location), items.size()));
      return items;
    }
  }
  return items;
}

}  // namespace marquelle
