#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "channels/Channel.h"
#include "channels/ProgramItem.h"
#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"

namespace marquelle {

class ChannelsManager;
class PhotosHandlers;
class ProgrammingStore;
class SQLiteDataStore;
class ThumbnailsConcern;
class VirtualPathMapper;

// Where a photo channel's slide show stands at one instant: which item of the collection shows,
// how far into its slide and how much of the slide is left.
struct SlidePosition {
  std::int64_t slideNumber = 0;
  std::size_t index = 0;
  double offset = 0;
  double remaining = 0;
  double duration = 0;
};

// The channel requests: the channel list, a channel's programme for a time window, what is on
// now (the programme and the position in it, or a photo channel's current slide) and a still of
// what is on now. The handlers only read the stored schedules; they never build or extend one.
//
// Concurrency: bound to no thread. Every handler does its work in one job on the blocking pool
// (the channels manager and the programming store take locks and may touch the disk; the
// look-ups query SQLite). A video channel's still also waits for the server-wide frame-grab turn
// between two such jobs, and holds it only while its frame is made. The fields are set at
// construction and never changed.
class ChannelsConcern : public HandlerConcern, public std::enable_shared_from_this<ChannelsConcern> {
 public:
  using Clock = std::function<Timestamp()>;

  struct Dependencies {
    // Absent when the channels could not be set up: the list answers "Channels not available",
    // the other requests go on with the stored schedules.
    std::shared_ptr<ChannelsManager> channelsManager;
    // The schedules; the channels manager's store when absent (no schedules when neither is set).
    std::shared_ptr<ProgrammingStore> programmingStore;
    // Absent without a library: look-ups find nothing, album art is "Data store not available".
    std::shared_ptr<SQLiteDataStore> dataStore;
    // Resolves programme files for the channel still; absent: no file resolves.
    std::shared_ptr<VirtualPathMapper> pathMapper;
    boost::asio::any_io_executor blockingExecutor;
    Clock clock = timestampNow;
    // Frames of video programmes, pictures of a photo channel's folder slides, and the cache they
    // are kept in; absent: such stills answer that thumbnails are not available.
    std::shared_ptr<ThumbnailsConcern> thumbnails;
    // Renders a photo channel's photo-library slides (kept in the thumbnails' cache when there is
    // one); absent: those stills answer that thumbnails are not available.
    std::shared_ptr<PhotosHandlers> photos;
  };

  // A programme list for a window holding more programmes than this is refused (a day of songs
  // is a few hundred).
  static constexpr std::size_t kMaximumProgramItems = 10000;

  explicit ChannelsConcern(Dependencies dependencies);

  void registerHandlers(RequestHandlerRegistry& registry) override;

  // ---- The requests (blocking: run on the pool; login was checked at the edge) -------------------
  MessageEnvelope channelList(const MessageEnvelope& envelope) const;
  MessageEnvelope channelProgram(const MessageEnvelope& envelope) const;
  MessageEnvelope channelCurrent(const MessageEnvelope& envelope) const;
  // The still of what is on now; a video programme's frame is made in its turn of the generation
  // queue, or read from the thumbnail cache (one entry per whole minute of programme position).
  boost::asio::awaitable<MessageEnvelope> channelThumbnail(MessageEnvelope envelope) const;

  // ---- Programme details from the library (never fail: errors are logged, results empty) -------
  std::optional<std::string> lookupProgramOverview(ChannelMediaId::MediaType type, std::int64_t mediaId) const;
  struct Ratings {
    std::optional<std::string> rating;
    std::optional<std::int64_t> rottenTomatoesScore;
  };
  Ratings lookupProgramRatings(ChannelMediaId::MediaType type, std::int64_t mediaId) const;
  std::optional<std::int64_t> lookupShowId(std::int64_t episodeId) const;

  // ---- Photo channels ------------------------------------------------------------------------------
  // The slide rule; none when the interval is not a positive finite number, the collection is
  // empty, or the slide count does not fit a 64-bit integer.
  static std::optional<SlidePosition> slidePosition(const Channel& channel, std::size_t count, Timestamp now);
  MessageEnvelope photoChannelCurrent(const Channel& channel, const MessageEnvelope& envelope) const;
  MessageEnvelope photoChannelThumbnail(const Channel& channel, const MessageEnvelope& envelope) const;

  static constexpr std::string_view kChannelsUnavailable = "Channels not available";
  static constexpr std::string_view kInvalidChannelId = "Invalid channel ID";
  static constexpr std::string_view kInvalidTimeWindow = "Invalid time window";
  static constexpr std::string_view kTooManyPrograms = "Too many programs in the requested time window";
  static constexpr std::string_view kNothingOnAir = "No program currently playing on this channel";
  static constexpr std::string_view kNoPhotos = "Photo channel has no photos";
  static constexpr std::string_view kInvalidSlideInterval = "Photo channel has an invalid slide interval";
  static constexpr std::string_view kInvalidFilePath = "Access denied: invalid file path";
  static constexpr std::string_view kNoAlbumArt = "No album art available";
  static constexpr std::string_view kDataStoreUnavailable = "Data store not available";
  static constexpr std::string_view kThumbnailFailurePrefix = "Failed to generate thumbnail: ";
  static constexpr std::string_view kAlbumArtFailurePrefix = "Failed to load album art: ";
  // Without a frame grabber (or, for photos, a photo library or an image thumbnailer).
  static constexpr std::string_view kThumbnailsUnavailable = "thumbnails are not available";

 private:
  std::vector<ProgramItem> schedule(const ChannelId& id) const;
  // The listed photo channel with that id, if any.
  std::optional<Channel> photoChannel(const ChannelId& id) const;
  // The blocking part of a channel still: either the answer, or the frame to make and its cache key.
  struct StillPlan {
    std::optional<MessageEnvelope> answer;
    std::string absolutePath;  // the file the frame is made from (a disc's clip file)
    std::string virtualPath;
    std::string serverPath;    // what `virtualPath` names on the server (a disc's folder)
    double offsetSeconds = 0;  // the programme's position, answered
    double frameSeconds = 0;   // where in `absolutePath` the frame is taken
    std::string cacheKey;
  };
  StillPlan planChannelThumbnail(const MessageEnvelope& envelope) const;
  // Stores a made frame and answers with it; a failed write is a failed still.
  MessageEnvelope finishChannelThumbnail(const MessageEnvelope& envelope, const StillPlan& plan,
                                         std::string image) const;
  MessageEnvelope musicChannelThumbnail(const MessageEnvelope& envelope, std::int64_t albumId,
                                        double offsetSeconds) const;
  ThumbnailResponse imageThumbnail(const std::string& item, const GetChannelThumbnailRequest& request) const;

  std::shared_ptr<ChannelsManager> channelsManager_;
  std::shared_ptr<ProgrammingStore> programmingStore_;
  std::shared_ptr<SQLiteDataStore> dataStore_;
  std::shared_ptr<VirtualPathMapper> pathMapper_;
  boost::asio::any_io_executor blockingExecutor_;
  Clock clock_;
  std::shared_ptr<ThumbnailsConcern> thumbnails_;
  std::shared_ptr<PhotosHandlers> photos_;
  AppLogger logger_{"ServerMessageHandlers+Channels"};
};

// The programme on air at `now`: the first in schedule order that starts at or before it and ends
// after it.
const ProgramItem* programOnAir(const std::vector<ProgramItem>& schedule, Timestamp now);

}  // namespace marquelle
