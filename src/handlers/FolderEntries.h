#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/SideJob.h"

namespace marquelle {

struct LibraryInfo;

// One visible entry of a folder as it is read, then as it is listed.
struct FolderEntry {
  std::string rawName;
  bool isDirectory = false;  // following links
  bool isLink = false;       // a link, or of a type the folder did not tell
  bool isRegular = false;    // the folder says it is a regular file: its size is read with the details
  // The details:
  std::int64_t size = 0;  // of a regular file (following links); 0 otherwise
  std::string sortKey;    // text::naturalSortKey of the name, bytes that are not UTF-8 replaced
  // Set by the listing:
  int mediaType = 0;        // the wire's MediaType
  std::string virtualPath;  // as the library stores it: bytes, like rawName
  bool looksUp = false;     // a file or disc: the library may know it
  const LibraryInfo* library = nullptr;
};

// The visible entries of one folder (names starting with "." are hidden) with what a listing
// needs of them. read() takes the names and types; the details (the size of each regular file and
// the collation key of each name) need neither each other nor the rest of the listing, so they are
// worked out between startDetails() and finishDetails() while the caller maps the entries and asks
// the library. Attributes are read relative to the open folder, so no entry costs a walk of its
// whole path.
//
// Concurrency: owned by one caller. startDetails() offers a helper job to the pool for every
// kHelpedFrom entries, at most kMaxHelpers (SideJob: one the pool has not started by
// finishDetails() is withdrawn, so a busy pool only means the caller does more); they end by
// finishDetails() (or the destructor). The caller and the helpers take the entries in chunks
// from atomic counters. Until finishDetails() the caller may read an entry's rawName,
// isDirectory, isLink and isRegular and set the fields the listing sets, nothing else.
class FolderEntries {
 public:
  static constexpr std::size_t kHelpedFrom = 512;
  static constexpr std::size_t kMaxHelpers = 3;

  // Helpers run on `pool`; without one the caller does all the work.
  explicit FolderEntries(boost::asio::any_io_executor pool = {}) : pool_(std::move(pool)) {}
  ~FolderEntries();
  FolderEntries(const FolderEntries&) = delete;
  FolderEntries& operator=(const FolderEntries&) = delete;

  // Reads the names and types; the error that stopped the reading, if any.
  std::optional<std::error_code> read(const std::filesystem::path& folder);
  void startDetails();
  // Works on the details that are left, then waits for the helpers; rethrows what one threw.
  void finishDetails();

  std::vector<FolderEntry>& entries() { return entries_; }

 private:
  void workOnDetails();

  boost::asio::any_io_executor pool_;
  int folderFd_ = -1;
  std::vector<FolderEntry> entries_;
  std::atomic<std::size_t> nextSize_{0};
  std::atomic<std::size_t> nextKey_{0};
  std::vector<std::unique_ptr<SideJob<void>>> helpers_;
};

}  // namespace marquelle
