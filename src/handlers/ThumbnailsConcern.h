#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "handlers/HandlerConcern.h"
#include "handlers/ThumbnailCache.h"
#include "logging/AppLogger.h"
#include "media/BlurayClipTime.h"
#include "media/BlurayDiscReader.h"
#include "media/ThumbnailGenerationQueue.h"

namespace marquelle {

class PhotosHandlers;

class BrowseConcern;
class GStreamerThumbnailGenerator;
class HttpClient;
class SQLiteDataStore;
class VirtualPathMapper;

// Thumbnails: the single thumbnail request routed by its path (a cast member's photo, album art of
// an audio file, a frame of a Blu-ray title, a picture file inside a location, a photo-library
// asset, or a video frame), and batches of frames of a video file or a Blu-ray title. Every image
// goes through the on-disk cache; video frames wait for the server-wide generation turn
// (ThumbnailGenerationQueue), and a missed single frame and every batch are answered later through
// the request context. Texts a client receives name files by their virtual paths only.
//
// Remote pictures (person photos, album art on the web) are fetched only over https, without
// following redirects, with the body bounded; a person photo only from the TMDB image host. Album
// art on disk is read only from the "AlbumArt" folder or from inside a library location; a file of
// that folder is also reached by its own path, "/__albumart__/<file name>" (AlbumArtPath.h). Failed
// fetches are not cached.
//
// Concurrency: bound to no thread. Frame grabs run on the media-start pool (generationExecutor);
// cache files, store look-ups and downloads on the shared blocking pool. Late answers and batches
// run as detached coroutines on the executor of the request; a single frame holds the generation
// turn only while it is made, a file batch for its whole run (one frame at a time, each sent as it
// comes) but for the single frames that wait, which have it between two of its frames, a disc
// batch once per frame. At most kMaxBatchOffsets offsets per batch; a batch stops making frames
// once its client has gone.
// Fields are set at construction.
class ThumbnailsConcern : public HandlerConcern, public std::enable_shared_from_this<ThumbnailsConcern> {
 public:
  static constexpr std::size_t kMaxBatchOffsets = 1000;
  static constexpr std::size_t kMaxRemoteImageBytes = 9'999'999;

  struct Dependencies {
    std::shared_ptr<VirtualPathMapper> pathMapper;
    // Absent when the library could not be opened.
    std::shared_ptr<SQLiteDataStore> dataStore;
    // The album-art look-up of browsing.
    std::shared_ptr<BrowseConcern> browse;
    boost::asio::any_io_executor blockingExecutor;
    // Where frame grabs run; the media-start pool when none is given.
    boost::asio::any_io_executor generationExecutor;
    // The server-wide turn; one is created when none is given.
    std::shared_ptr<ThumbnailGenerationQueue> generationQueue;
    std::shared_ptr<const GStreamerThumbnailGenerator> generator;
    // "thumbnails" in the application-support folder when empty.
    std::filesystem::path cacheFolder;
    // "AlbumArt" in the application-support folder when empty.
    std::filesystem::path albumArtFolder;
    // The TMDB image service ("https://host[:port]"); its host is the one trusted for person photos.
    std::string imageService;
    // Trust this CA file for remote pictures instead of the system store (tests, private mirrors).
    std::optional<std::filesystem::path> caCertificateFile;
    // Photo-library assets ("__photos__/asset/" paths); none: they answer as not available.
    std::shared_ptr<PhotosHandlers> photos;
  };

  explicit ThumbnailsConcern(Dependencies dependencies);
  ~ThumbnailsConcern() override;

  void registerHandlers(RequestHandlerRegistry& registry) override;

  boost::asio::awaitable<std::optional<MessageEnvelope>> handleThumbnailRequest(MessageEnvelope envelope,
                                                                                RequestContext context);
  boost::asio::awaitable<std::optional<MessageEnvelope>> handleBatchThumbnailRequest(MessageEnvelope envelope,
                                                                                     RequestContext context);

  // One video frame as JPEG bytes, made in its turn of the generation queue on the media pool; the
  // turn is given back as soon as the frame is made. For every caller that makes frames (video
  // thumbnails here, channel thumbnails). `ticket` is a place in line taken earlier; a new one is
  // taken when it is empty. With `stillWanted`, a frame nobody wants any more when its turn comes
  // (its client has gone) is not made: none is returned and the turn passes on. Throws
  // GStreamerThumbnailError or ThumbnailQueueError.
  boost::asio::awaitable<std::optional<std::string>> generateThumbnail(
      std::string absolutePath, double offsetSeconds, std::int32_t maxWidth, std::int32_t maxHeight,
      std::int32_t quality, std::optional<ThumbnailGenerationQueue::Ticket> ticket, std::function<bool()> stillWanted);
  boost::asio::awaitable<std::string> generateThumbnail(std::string absolutePath, double offsetSeconds,
                                                        std::int32_t maxWidth, std::int32_t maxHeight,
                                                        std::int32_t quality,
                                                        std::optional<ThumbnailGenerationQueue::Ticket> ticket = {});

  // A picture file inside a location, turned upright and fitted into the requested size, through
  // the cache (key "image|" + path). Blocking: call it on the blocking pool. Never throws.
  ThumbnailResponse imageFileThumbnail(const ThumbnailRequest& request) const;
  // Album art the server saved, named "/__albumart__/<file name>" (AlbumArtPath.h), rendered the
  // same way from the album art folder only. Blocking. Never throws.
  ThumbnailResponse savedAlbumArtThumbnail(const ThumbnailRequest& request) const;


  // The title of a disc folder that a disc path means: the path's title number, else the disc's
  // main title; the first listed title stands in when none has that number. Titles shorter than
  // kMinimumDiscTitleSeconds do not count. Blocking.
  static constexpr std::uint32_t kMinimumDiscTitleSeconds = 120;
  struct DiscTitle {
    enum class Failure { none, cannotOpen, noTitles };
    Failure failure = Failure::none;
    std::uint32_t number = 0;  // the wanted number, also when another title stands in for it
    BlurayTitleInfo title;
  };
  static DiscTitle readDiscTitle(const std::string& discFolder, std::optional<std::uint32_t> titleIndex);

  // Where a frame of a disc title at `titleSeconds` comes from: the clip file that plays that
  // moment and the time in it (a time past the end is the last clip's last second); or why there
  // is none ("Failed to open BDMV disc", "No titles found on disc"). For stills of disc
  // programmes. Blocking.
  struct DiscFrameSource {
    std::string failure;
    BlurayClipTime clip;
  };
  static DiscFrameSource locateDiscFrame(const std::string& discFolder, std::optional<std::uint32_t> titleIndex,
                                         double titleSeconds);

  const ThumbnailCache& cache() const { return cache_; }
  const std::shared_ptr<ThumbnailGenerationQueue>& generationQueue() const { return queue_; }

  // The host a person photo may come from.
  const std::string& trustedImageHost() const { return trustedImageHost_; }

 private:
  boost::asio::awaitable<std::optional<MessageEnvelope>> videoThumbnail(MessageEnvelope envelope,
                                                                        RequestContext context);
  // `self` keeps the concern alive for the late task.
  boost::asio::awaitable<void> generateAndSend(std::shared_ptr<ThumbnailsConcern> self, MessageEnvelope envelope, RequestContext context,
                                               std::string absolutePath, std::string cacheKey,
                                               ThumbnailGenerationQueue::Ticket ticket);
  // A frame of a Blu-ray disc or title ("#bdmv", "#bdmv:title<n>"), answered in the same call
  // (none is made, and nothing answered, once its client has gone).
  boost::asio::awaitable<std::optional<MessageEnvelope>> discThumbnail(MessageEnvelope envelope,
                                                                        RequestContext context);
  boost::asio::awaitable<MessageEnvelope> personPhoto(MessageEnvelope envelope, std::string personName);
  boost::asio::awaitable<MessageEnvelope> albumArt(MessageEnvelope envelope);
  // The frames of a batch on a disc title that the cache did not hold, one generation turn each;
  // `sent` answers of `total` have gone already. `ticket` is the batch's place in line.
  boost::asio::awaitable<void> discBatch(const MessageEnvelope& envelope, const RequestContext& context,
                                         const std::string& discFolder, std::vector<double> offsets, std::size_t sent,
                                         std::size_t total, ThumbnailGenerationQueue::Ticket ticket);
  boost::asio::awaitable<void> processBatch(std::shared_ptr<ThumbnailsConcern> self, MessageEnvelope envelope, RequestContext context,
                                            std::string absolutePath, ThumbnailGenerationQueue::Ticket ticket);

  // Cache reads and writes on the blocking pool; a read failure is logged with `readFailure` and
  // counts as a miss, a write failure is ignored.
  boost::asio::awaitable<std::optional<std::string>> readCached(std::string cacheKey, std::string readFailure);
  boost::asio::awaitable<void> saveCached(std::string bytes, std::string cacheKey);
  // One GET of a remote picture (https, no redirects, bounded body) on the blocking pool.
  struct Fetched {
    long status = 0;
    std::string body;
  };
  boost::asio::awaitable<Fetched> fetch(std::string url);
  bool albumArtFileAllowed(const std::filesystem::path& file) const;
  // The thumbnail of a picture file already resolved; the request's path names it in the answer
  // and the cache key. Blocking.
  ThumbnailResponse pictureThumbnail(const ThumbnailRequest& request, const std::string& absoluteFile) const;



  std::shared_ptr<VirtualPathMapper> pathMapper_;
  std::shared_ptr<SQLiteDataStore> dataStore_;
  std::shared_ptr<BrowseConcern> browse_;
  std::shared_ptr<PhotosHandlers> photos_;
  boost::asio::any_io_executor blockingExecutor_;
  boost::asio::any_io_executor generationExecutor_;
  std::shared_ptr<ThumbnailGenerationQueue> queue_;
  std::shared_ptr<const GStreamerThumbnailGenerator> generator_;
  ThumbnailCache cache_;
  std::filesystem::path albumArtFolder_;
  std::string trustedImageHost_;
  std::unique_ptr<HttpClient> imageClient_;
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
