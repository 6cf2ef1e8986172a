#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/LocationsManager.h"
#include "logging/AppLogger.h"

namespace marquelle {

// One virtual root as the directory listing shows it.
struct VirtualRoot {
  std::string name;
  std::string virtualPath;  // "/" + name
  std::string iconName;     // the location's symbol name, or "folder.fill"
  bool operator==(const VirtualRoot&) const = default;
};

// A location and the root name clients know it by.
struct RootTableEntry {
  std::string url;  // the location's path as stored
  std::string virtualName;
  bool operator==(const RootTableEntry&) const = default;
};

// Translates the virtual paths clients see ("/Movies/Film (2001)/film.mkv") to files inside the
// locations and back, and lists the roots. A virtual path never resolves outside its own location:
// both sides are standardised and have their symbolic links resolved before the containment test,
// so neither ".." nor a link that points outside gets through ("Path traversal attempt detected").
//
// Callers split off a Blu-ray suffix ("#bdmv", "#bdmv:title<n>") and recognise "__photos__" paths
// before calling; the mapper treats "#" and ":" as ordinary characters.
//
// Concurrency: safe from any thread. Each call works on one snapshot of the locations. The
// absolute-to-virtual cache (cache_, cacheGeneration_) is guarded by cacheMutex_ and emptied
// whenever the locations or their names change, so a removed or renamed location never answers
// from the cache. Calls touch the file system (lstat, readlink): keep them off network threads.
class VirtualPathMapper {
 public:
  static constexpr std::string_view kDefaultIconName = "folder.fill";

  explicit VirtualPathMapper(std::shared_ptr<const LocationsManager> locationsManager);

  std::vector<VirtualRoot> virtualRoots() const;
  // The standardised, link-resolved path of the file or folder (which need not exist), or absent.
  std::optional<std::string> virtualToAbsolute(std::string_view virtualPath) const;
  // The virtual path of a file or folder inside a location, or absent; cached.
  std::optional<std::string> absoluteToVirtual(std::string_view absolutePath);
  std::vector<RootTableEntry> rootTable() const;
  std::optional<std::string> absoluteToVirtualUncached(std::string_view absolutePath) const;
  // The roots of the state's available locations, in list order.
  static std::vector<RootTableEntry> rootTable(const LocationsManager::State& state);
  // Where the virtual paths of `before` go in `after`, which lacks a location `before` has, as
  // ordered (old prefix, new prefix) pairs: by the listing rule the files of the location that
  // goes belong to the first remaining location, in list order, whose folder holds them ("Bulk" →
  // "Home/Bulk" for a remaining Home that holds Bulk, "Bulk/Sub" → "Sub" for a remaining Sub inside
  // it), and a remaining location whose name lost its suffix keeps its files ("Music (2)" →
  // "Music"). Files no remaining location holds are left where they are. Reads the file system.
  static LocationsManager::RootRenames movesOnRemoval(const LocationsManager::State& before,
                                                      const LocationsManager::State& after);

 private:
  std::optional<std::string> absoluteToVirtual(const LocationsManager::State& state,
                                               std::string_view absolutePath) const;

  AppLogger logger_{"VirtualPathMapper"};
  std::shared_ptr<const LocationsManager> locationsManager_;
  std::mutex cacheMutex_;
  std::uint64_t cacheGeneration_ = 0;                                // guarded by cacheMutex_
  std::map<std::string, std::optional<std::string>, std::less<>> cache_;  // guarded by cacheMutex_
};

}  // namespace marquelle
