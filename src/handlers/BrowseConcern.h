#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"
#include "media/BDMVSizeCache.h"

namespace marquelle {

class PhotosHandlers;
class SQLiteDataStore;
class VirtualPathMapper;

// What the library knows about the file or disc at a virtual path, as a listing shows it.
struct LibraryInfo {
  std::optional<std::string> title;
  std::int64_t movieId = 0;
  std::int64_t showId = 0;
  std::int64_t episodeId = 0;
  std::int64_t albumId = 0;

  bool operator==(const LibraryInfo&) const = default;
};

// Browsing: directory listing, and the library look-ups by virtual path that listings and the
// metadata answers use.
//
// Concurrency: bound to no thread; the path mapper, folder reads and every store call run on the
// blocking pool. Fields are set at construction; bdmvSizeCache_ has its own lock.
class BrowseConcern : public HandlerConcern, public std::enable_shared_from_this<BrowseConcern> {
 public:
  struct Dependencies {
    std::shared_ptr<VirtualPathMapper> pathMapper;
    // Absent when the library could not be opened: look-ups find nothing.
    std::shared_ptr<SQLiteDataStore> dataStore;
    boost::asio::any_io_executor blockingExecutor;
    // The photo library's listings ("__photos__" paths); none: photos are not available.
    std::shared_ptr<PhotosHandlers> photos;
  };

  explicit BrowseConcern(Dependencies dependencies);

  void registerHandlers(RequestHandlerRegistry& registry) override;

  boost::asio::awaitable<std::optional<MessageEnvelope>> handleListDirectoryRequest(const ListDirectoryRequest& request,
                                                                                     const MessageEnvelope& envelope,
                                                                                     const RequestContext& context);

  // ---- Library look-ups by virtual path (never fail; empty results when unknown) -----------------
  boost::asio::awaitable<LibraryInfo> lookupLibraryInfo(std::string virtualPath);
  // The same, for callers already on the blocking pool.
  LibraryInfo lookupLibraryInfoBlocking(const std::string& virtualPath);
  // The same for many paths in one batched library query (a folder listing); paths the library
  // does not know are absent. Blocking.
  std::unordered_map<std::string, LibraryInfo> lookupLibraryInfoBatchBlocking(
      const std::vector<std::string>& virtualPaths);
  // The same for every file directly inside the folder at `folderVirtualPath` (when given) and
  // for `otherPaths`. Blocking.
  std::unordered_map<std::string, LibraryInfo> lookupLibraryInfoInFolderBlocking(
      const std::optional<std::string>& folderVirtualPath, const std::vector<std::string>& otherPaths);
  boost::asio::awaitable<std::optional<std::string>> lookupOverview(std::string virtualPath);
  struct Ratings {
    std::optional<std::string> rating;
    std::optional<std::int64_t> rottenTomatoesScore;
  };
  boost::asio::awaitable<Ratings> lookupRatings(std::string virtualPath);
  struct CreditsAndGenres {
    std::optional<std::int64_t> year;
    std::vector<std::string> actors;
    std::vector<std::string> genres;
  };
  boost::asio::awaitable<CreditsAndGenres> lookupCreditsAndGenres(std::string virtualPath);
  boost::asio::awaitable<std::optional<std::string>> lookupAlbumArtUrl(std::string virtualPath);

  BDMVSizeCache& bdmvSizeCache() { return bdmvSizeCache_; }

 private:
  // One look-up on the blocking pool; a thrown error is logged with `failureText`.
  template <typename Result, typename Body>
  boost::asio::awaitable<Result> lookUp(std::string virtualPath, std::string_view failureText, Body body);

  ListDirectoryResponse listRoots(const ListDirectoryRequest& request);
  ListDirectoryResponse listFolder(const ListDirectoryRequest& request);

  std::shared_ptr<VirtualPathMapper> pathMapper_;
  std::shared_ptr<SQLiteDataStore> dataStore_;
  boost::asio::any_io_executor blockingExecutor_;
  std::shared_ptr<PhotosHandlers> photos_;
  AppLogger logger_{"ServerMessageHandlers"};
  BDMVSizeCache bdmvSizeCache_;
};

}  // namespace marquelle
