#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"
#include "platform/Error.h"

namespace marquelle {

class GStreamerMetadataExtractor;
class ProviderManager;
class SQLiteDataStore;
class VirtualPathMapper;
struct LyricsResult;

// The failure of a lyrics look-up: "Lyrics search failed: " and the
// cause.
enum class LyricsErrorCode { searchFailed };
std::string_view fixedText(LyricsErrorCode code);
using LyricsError = Error<LyricsErrorCode>;

// What the library or the file's tags tell about a song; any part may be absent.
struct ResolvedSongInfo {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<double> durationSeconds;

  bool operator==(const ResolvedSongInfo&) const = default;
};

// Song lyrics: completes what the client left out of a lyrics request (title, artist, album,
// duration) from the library, else from the file's own tags, asks the provider manager's cached
// LRCLib look-up and answers with the timed lines of synced lyrics and the plain text. Finding
// nothing is an answer ("No lyrics found", "Could not determine song title and artist", "No lyrics
// provider configured"); a failed look-up is logged and answered with LyricsError's text.
//
// Concurrency: bound to no thread. The library and tag reads run on the shared blocking pool; the
// look-ups (limiter waits and HTTPS requests of up to a minute) run on a small pool of this
// concern's own, so they never hold the threads logins and browsing share. At most
// kMaxLookupsInFlight look-ups run or wait at once; beyond that a request is refused at once.
// Fields are set at construction; lookupsInFlight_ is atomic.
class LyricsConcern : public HandlerConcern, public std::enable_shared_from_this<LyricsConcern> {
 public:
  static constexpr std::size_t kMaxLookupsInFlight = 16;

  static constexpr std::string_view kNoProvider = "No lyrics provider configured";
  static constexpr std::string_view kNoTitleOrArtist = "Could not determine song title and artist";
  static constexpr std::string_view kNoLyricsFound = "No lyrics found";

  struct Dependencies {
    // Absent: every request is answered kNoProvider.
    std::shared_ptr<ProviderManager> providerManager;
    // Absent when the library could not be opened: only the tags are read.
    std::shared_ptr<SQLiteDataStore> dataStore;
    std::shared_ptr<VirtualPathMapper> pathMapper;
    std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor;
    boost::asio::any_io_executor blockingExecutor;
    std::size_t lookupThreads = 2;
  };

  explicit LyricsConcern(Dependencies dependencies);
  ~LyricsConcern() override;

  void registerHandlers(RequestHandlerRegistry& registry) override;

  boost::asio::awaitable<std::optional<MessageEnvelope>> handleLyricsRequest(LyricsRequest request,
                                                                             MessageEnvelope envelope);

  // The library's record of the file a client names by `clientPath` (song, artist, album), else
  // the file's tags; all absent when neither knows it. Never throws; failures are logged and lead
  // to the next source. Blocking: call on the blocking pool.
  ResolvedSongInfo resolveSongInfo(const std::string& clientPath) const;

  // The answer carrying found lyrics: the timed lines when the synced text is not empty.
  static LyricsResponse makeLyricsResponse(const LyricsResult& result);

 private:
  std::optional<ResolvedSongInfo> songFromLibrary(const std::string& filePath) const;
  ResolvedSongInfo songFromTags(const std::string& filePath) const;

  std::shared_ptr<ProviderManager> providerManager_;
  std::shared_ptr<SQLiteDataStore> dataStore_;
  std::shared_ptr<VirtualPathMapper> pathMapper_;
  std::shared_ptr<const GStreamerMetadataExtractor> metadataExtractor_;
  boost::asio::any_io_executor blockingExecutor_;
  boost::asio::thread_pool lookupPool_;
  std::atomic<std::size_t> lookupsInFlight_{0};
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
