#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"
#include "media/BDMVPath.h"

namespace marquelle {

class AsyncSlots;

class PhotosHandlers;

class BrowseConcern;
class GStreamerMetadataExtractor;
class SQLiteDataStore;
class VirtualPathMapper;

// The library requests: search, the film, show and episode details, the media of a genre or a
// person, the genre lists and statistics, album and artist details (+Music), and file metadata of
// plain files (+Metadata) and of Blu-ray discs and their titles (+DiscMetadata). Each answer is read
// from the store on the blocking pool and built there; a store failure becomes the kind's response
// with its own text. File metadata adds the library look-ups by virtual path that browsing owns.
//
// Concurrency: bound to no thread and stateless between requests; every field is set at
// construction. The store and the path mapper are only called on the blocking pool, the media
// probe on the media start pool.
class LibraryConcern : public HandlerConcern, public std::enable_shared_from_this<LibraryConcern> {
 public:
  struct Dependencies {
    // Absent when the library could not be opened: every answer says "Library data not available".
    std::shared_ptr<SQLiteDataStore> dataStore;
    std::shared_ptr<VirtualPathMapper> pathMapper;
    boost::asio::any_io_executor blockingExecutor;
    // Where media probes run; the media engine's start pool when none is given.
    boost::asio::any_io_executor mediaStartExecutor;
    std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor;
    // The library look-ups by virtual path that the file metadata adds to the probe.
    std::shared_ptr<BrowseConcern> lookups;
    // Photo albums for the search; none: photo albums are never listed.
    std::shared_ptr<PhotosHandlers> photos;
    // The server's own album art ("AlbumArt" in the application-support folder when empty).
    std::filesystem::path albumArtFolder;
  };

  // The fixed answer texts clients may rely on.
  static constexpr std::string_view kLibraryUnavailable = "Library data not available";
  static constexpr std::string_view kEmptyQuery = "Search query cannot be empty";
  static constexpr std::string_view kEmptyGenreName = "Genre name cannot be empty";
  static constexpr std::string_view kEmptyActorName = "Actor name cannot be empty";
  static constexpr std::string_view kInvalidVirtualPath = "Access denied: invalid virtual path";
  static constexpr std::string_view kInvalidDiscPath = "Access denied: invalid virtual path for BDMV disc";
  // Shorter titles of a disc are extras and menus, not described.
  static constexpr std::uint32_t kMinimumDiscTitleSeconds = 120;
  // Most results of each kind one search sub-query gives.
  static constexpr std::int64_t kSearchLimit = 50;
  // File-metadata probes that run at once; further ones wait their turn, up to kMaxProbesWaiting
  // (beyond that a request is answered at once that it cannot be served now).
  static constexpr std::size_t kMaxProbesInFlight = 4;
  static constexpr std::size_t kMaxProbesWaiting = 256;

  explicit LibraryConcern(Dependencies dependencies);

  void registerHandlers(RequestHandlerRegistry& registry) override;

 private:
  using Answer = boost::asio::awaitable<std::optional<MessageEnvelope>>;

  Answer handleLibrarySearchRequest(const MessageEnvelope& envelope);
  Answer handleGetMovieDetailRequest(const MessageEnvelope& envelope);
  Answer handleGetShowDetailRequest(const MessageEnvelope& envelope);
  Answer handleGetEpisodeDetailRequest(const MessageEnvelope& envelope);
  Answer handleGetGenreMediaRequest(const MessageEnvelope& envelope);
  Answer handleGetActorMediaRequest(const MessageEnvelope& envelope);
  Answer handleGetGenreListsRequest(const MessageEnvelope& envelope);
  Answer handleGetLibraryStatsRequest(const MessageEnvelope& envelope);
  // +Music
  Answer handleGetAlbumDetailRequest(const MessageEnvelope& envelope);
  Answer handleGetArtistDetailRequest(const MessageEnvelope& envelope);
  // +Metadata
  Answer handleFileMetadataRequest(const MessageEnvelope& envelope);
  // What the library knows of the film or episode at `virtualPath`, merged into `response`.
  boost::asio::awaitable<FileMetadataResponse> addLibraryDetails(FileMetadataResponse response,
                                                                 std::string virtualPath);
  // +DiscMetadata: a disc folder ("#bdmv") or one of its titles ("#bdmv:titleN").
  Answer handleBDMVFileMetadataRequest(const MessageEnvelope& envelope, BDMVPathInfo disc);

  // Runs `build` (store in, response out) on the blocking pool and answers `envelope` with what
  // it gives. Without a store the answer is the response carrying "Library data not available".
  // A failure of the store is logged at error level as `logText` + its description and answered
  // with `answerText` + the description, every other field left empty.
  template <typename Response, typename Build>
  Answer answerFromStore(const MessageEnvelope& envelope, std::string_view logText, std::string_view answerText,
                         Build build);

  // Where a stored art location may be shown to a client (see LibraryResults.h); blocking.
  std::string artLocation(const std::optional<std::string>& stored) const;

  std::shared_ptr<SQLiteDataStore> dataStore_;
  std::shared_ptr<VirtualPathMapper> pathMapper_;
  std::filesystem::path albumArtFolder_;
  boost::asio::any_io_executor blockingExecutor_;
  // Bounds the file-metadata probes in flight; each time the last one ends, the memory they freed
  // may go back to the system once the server is quiet (FreedMemory).
  std::shared_ptr<AsyncSlots> probeSlots_;
  boost::asio::any_io_executor mediaStartExecutor_;
  std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor_;
  std::shared_ptr<BrowseConcern> lookups_;
  std::shared_ptr<PhotosHandlers> photos_;
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
