/*
 * Answers the channel list, programme list and what-is-on-now requests, and registers these and
 * the still request with the server. Each of the three is a plain blocking method that
 * registerHandlers wraps in a job on the pool; the still is a coroutine and gets a registration of
 * its own. The two requests about one channel follow the same path: bring the id to canonical
 * form, turn off photo channels, then read the schedule. Expected failures are returned as
 * responses with an error text rather than thrown.
 */
#include "handlers/ChannelsConcern.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "channels/ChannelsManager.h"
#include "channels/ProgrammingStore.h"
#include "logging/LogText.h"
#include "platform/Text.h"
#include "protocol/Envelopes.h"
#include "protocol/WirePaths.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

using Case = MessageEnvelope::MessageCase;

// An error text with no channels tells a failed request from a server that simply has none.
GetChannelListResponse listFailure(std::string_view text) {
  GetChannelListResponse response;
  response.set_error_message(std::string(text));
  return response;
}

// Carries no items. An empty programme list without an error text is a valid answer, so the text
// is what marks a failure.
GetChannelProgramResponse programFailure(const std::string& channelID, std::string_view text) {
  GetChannelProgramResponse response;
  response.set_channel_id(channelID);
  response.set_error_message(std::string(text));
  return response;
}

GetChannelCurrentResponse currentFailure(const std::string& channelID, std::string_view text) {
  GetChannelCurrentResponse response;
  response.set_channel_id(channelID);
  response.set_error_message(std::string(text));
  return response;
}

}  // namespace

// The start counts and the end does not: with programmes at 0 to 60 and 60 to 120, the time 60
// finds the second. The result points into the caller's vector, so that vector must outlive it and
// must not be a temporary. Null means an empty schedule or a gap between programmes.
const ProgramItem* programOnAir(const std::vector<ProgramItem>& schedule, Timestamp now) {
  const auto found = std::find_if(schedule.begin(), schedule.end(),
                                  [now](const ProgramItem& item) { return item.startTime <= now && item.endTime > now; });
  return found == schedule.end() ? nullptr : &*found;
}

// Members are initialised in the order the class declares them, so `channelsManager_` is already
// set when the fallback for `programmingStore_` reads it. Moving `programmingStore_` above it in
// the class would break that. An empty clock is replaced because calling an empty std::function
// throws.
ChannelsConcern::ChannelsConcern(Dependencies dependencies)
    : channelsManager_(std::move(dependencies.channelsManager)),
      programmingStore_(dependencies.programmingStore
                            ? std::move(dependencies.programmingStore)
                            : (channelsManager_ ? channelsManager_->programmingStore() : nullptr)),
      dataStore_(std::move(dependencies.dataStore)),
      pathMapper_(std::move(dependencies.pathMapper)),
      blockingExecutor_(std::move(dependencies.blockingExecutor)),
      clock_(dependencies.clock ? std::move(dependencies.clock) : Clock(timestampNow)),
      thumbnails_(std::move(dependencies.thumbnails)),
      photos_(std::move(dependencies.photos)) {}

// The object must already be owned by a shared_ptr when this is called, so it cannot be called
// from the constructor: weak_from_this would be empty and each request would fail as if the server
// were stopping. The weak pointers keep the registry from holding this object alive.
void ChannelsConcern::registerHandlers(RequestHandlerRegistry& registry) {
  using Member = MessageEnvelope (ChannelsConcern::*)(const MessageEnvelope&) const;
  const auto add = [this, &registry](Case kind, Member member) {
    registry.add(kind, [weak = weak_from_this(), member, pool = blockingExecutor_](
                           const MessageEnvelope& envelope,
                           const RequestContext&) -> asio::awaitable<std::optional<MessageEnvelope>> {
      // The job gets its own copy of the envelope, so it does not depend on the caller's reference
      // while it waits for a pool thread.
      auto job = runBlocking(pool, [weak, member, envelope]() -> MessageEnvelope {
        // Locked when the job starts, not when the request arrives. From here `self` keeps the
        // object alive until the method returns; if it is already gone, the request ends with the
        // exception.
        const std::shared_ptr<const ChannelsConcern> self = weak.lock();
        if (!self) throw std::runtime_error("The server is stopping");
        // std::shared_ptr has no `->*` operator, hence the raw pointer.
        return (self.get()->*member)(envelope);
      });
      co_return co_await std::move(job);
    });
  };
  add(Case::kGetChannelListRequest, &ChannelsConcern::channelList);
  add(Case::kGetChannelProgramRequest, &ChannelsConcern::channelProgram);
  add(Case::kGetChannelCurrentRequest, &ChannelsConcern::channelCurrent);
  // Registered apart from the others because the method returns an awaitable: it waits for a frame
  // between two pool jobs, and inside a single job it would hold a pool thread for all that time.
  registry.add(Case::kGetChannelThumbnailRequest,
               [weak = weak_from_this()](const MessageEnvelope& envelope,
                                         const RequestContext&) -> asio::awaitable<std::optional<MessageEnvelope>> {
                 // A local of this coroutine, so it keeps the object alive across the suspensions
                 // of channelThumbnail, whose jobs use a plain `this`.
                 const std::shared_ptr<const ChannelsConcern> self = weak.lock();
                 if (!self) throw std::runtime_error("The server is stopping");
                 // The envelope is copied here into the by-value parameter, so the inner coroutine
                 // does not lean on this reference.
                 auto still = self->channelThumbnail(envelope);
                 co_return co_await std::move(still);
               });
}

// Without a store the schedule is empty, which the callers treat like any other: an empty
// programme list, or nothing on air.
std::vector<ProgramItem> ChannelsConcern::schedule(const ChannelId& id) const {
  return programmingStore_ ? programmingStore_->getSchedule(id) : std::vector<ProgramItem>{};
}

// No manager, an unknown id and a channel of another type all give the same empty result, and the
// callers then go on with the schedule. Ids are compared with ==, so the canonical form has to be
// passed in.
std::optional<Channel> ChannelsConcern::photoChannel(const ChannelId& id) const {
  if (!channelsManager_) return std::nullopt;
  // A local list, so the channel is returned as a copy and not as a pointer into it.
  const std::vector<Channel> channels = channelsManager_->channels();
  const auto found = std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.id == id; });
  if (found == channels.end() || found->channelType != ChannelType::photo) return std::nullopt;
  return *found;
}

// ---- Channel list ------------------------------------------------------------------------------------

MessageEnvelope ChannelsConcern::channelList(const MessageEnvelope& envelope) const {
  logger_.debug("Handling get channel list request");
  if (!channelsManager_) {
    return makeResponseEnvelope(envelope.request_id(), listFailure(kChannelsUnavailable));
  }
  // Sorting works on this local list. The sort is stable, so channels whose names rank equal keep
  // the order in which the manager gave them.
  std::vector<Channel> channels = channelsManager_->channels();
  std::stable_sort(channels.begin(), channels.end(),
                   [](const Channel& a, const Channel& b) { return text::naturalLess(a.name, b.name); });
  GetChannelListResponse response;
  for (const Channel& channel : channels) {
    ChannelInfo& info = *response.add_channels();
    info.set_id(channel.id);
    info.set_name(channel.name);
    info.set_channel_type(std::string(channelTypeText(channel.channelType)));
  }
  logger_.info(fmt::format("Returning {} channels", channels.size()));
  return makeResponseEnvelope(envelope.request_id(), std::move(response));
}

// ---- Programme list ----------------------------------------------------------------------------------

MessageEnvelope ChannelsConcern::channelProgram(const MessageEnvelope& envelope) const {
  const GetChannelProgramRequest& request = envelope.get_channel_program_request();
  const std::string& channelID = request.channel_id();
  logger_.debug("Handling get channel program request for channel: " + logClientText(channelID));
  // `id` is for look-ups only; answers repeat the spelling the client used.
  const std::optional<std::string> id = canonicalUuid(channelID);
  if (!id) {
    return makeResponseEnvelope(envelope.request_id(), programFailure(channelID, kInvalidChannelId));
  }
  // A bound that is not a number would compare false both ways and select nothing or everything.
  if (!std::isfinite(request.start_time()) || !std::isfinite(request.end_time())) {
    return makeResponseEnvelope(envelope.request_id(), programFailure(channelID, kInvalidTimeWindow));
  }
  // Comes after the window check, so a photo channel also refuses a bound that is not finite. It
  // has slides instead of programmes, hence an empty list and no error.
  if (photoChannel(*id)) {
    logger_.info("Returning empty program list for photo channel " + logClientText(channelID));
    GetChannelProgramResponse response;
    response.set_channel_id(channelID);
    return makeResponseEnvelope(envelope.request_id(), std::move(response));
  }

  // Keeps each programme that overlaps the window, uncut. For a window of 100 to 200, one running
  // 50 to 101 is kept with its start still at 50, while 50 to 100 and 200 to 260 only touch the
  // edges and are left out.
  const Timestamp windowStart = timestampFromSeconds(request.start_time());
  const Timestamp windowEnd = timestampFromSeconds(request.end_time());
  std::vector<ProgramItem> kept;
  // The vector returned by schedule belongs to this loop, so kept items can be moved out of it.
  for (ProgramItem& item : schedule(*id)) {
    if (item.endTime > windowStart && item.startTime < windowEnd) kept.push_back(std::move(item));
  }
  // Too long a list is refused whole, not shortened: 10000 items pass, 10001 do not. The test
  // stands before the loop below, which makes two or three library look-ups for each item.
  if (kept.size() > kMaximumProgramItems) {
    logger_.warning(fmt::format("Refusing a program list of {} items for channel {}", kept.size(),
                                logClientText(channelID)));
    return makeResponseEnvelope(envelope.request_id(), programFailure(channelID, kTooManyPrograms));
  }

  GetChannelProgramResponse response;
  response.set_channel_id(channelID);
  for (const ProgramItem& item : kept) {
    const ChannelMediaId::MediaType type = item.mediaId.type;
    const std::int64_t mediaId = item.mediaId.mediaId;
    ChannelProgramItem& out = *response.add_items();
    out.set_id(item.id);
    out.set_channel_id(item.channelId);
    // Library texts made valid UTF-8; the file by the wire form of its virtual path.
    out.set_title(text::sanitizeUtf8(item.title));
    out.set_file_path(wirePath(item.filePath));
    out.set_start_time(secondsSince1970(item.startTime));
    out.set_end_time(secondsSince1970(item.endTime));
    out.set_media_type(std::string(mediaTypeText(type)));
    out.set_media_id(mediaId);
    // Details the library does not have are sent as empty texts, or as 0 for the numbers further
    // down.
    out.set_overview(lookupProgramOverview(type, mediaId).value_or(""));
    const Ratings ratings = lookupProgramRatings(type, mediaId);
    out.set_content_rating(ratings.rating.value_or(""));
    // A score the field cannot hold is not sent rather than cut down to another value.
    const std::int64_t score = ratings.rottenTomatoesScore.value_or(0);
    // 0 means no score. A stored 87 is sent as 87, while a missing or negative score, or one of
    // 3000000000, which is above the 32-bit limit of 2147483647, is sent as 0.
    out.set_rotten_tomatoes_score(score >= 1 && score <= INT32_MAX ? static_cast<std::int32_t>(score) : 0);
    out.set_artist_name(text::sanitizeUtf8(item.artistName.value_or("")));
    out.set_album_title(text::sanitizeUtf8(item.albumTitle.value_or("")));
    out.set_album_id(item.albumId.value_or(0));
    // The type is tested first because the media id is used here as an episode id; for another
    // type the same number could match an unrelated episode.
    out.set_show_id(type == ChannelMediaId::MediaType::episode ? lookupShowId(mediaId).value_or(0) : 0);
  }
  logger_.info(fmt::format("Returning {} program items for channel {}", response.items_size(),
                           logClientText(channelID)));
  return makeResponseEnvelope(envelope.request_id(), std::move(response));
}

// ---- What is on now ----------------------------------------------------------------------------------

MessageEnvelope ChannelsConcern::channelCurrent(const MessageEnvelope& envelope) const {
  const std::string& channelID = envelope.get_channel_current_request().channel_id();
  logger_.debug("Handling get channel current request for channel: " + logClientText(channelID));
  const std::optional<std::string> id = canonicalUuid(channelID);
  if (!id) {
    return makeResponseEnvelope(envelope.request_id(), currentFailure(channelID, kInvalidChannelId));
  }
  // Photo channels are answered from their slide position, before any schedule is read.
  if (const std::optional<Channel> channel = photoChannel(*id)) {
    return photoChannelCurrent(*channel, envelope);
  }

  // Has to stay in scope to the end of the method, since `item` points into it.
  const std::vector<ProgramItem> programmes = schedule(*id);
  // Read once, so that the three times below agree: for a programme from 1000 to 2800 at 1450, the
  // offset is 450, the remaining time 1350 and the duration 1800.
  const Timestamp now = clock_();
  const ProgramItem* item = programOnAir(programmes, now);
  if (!item) {
    return makeResponseEnvelope(envelope.request_id(), currentFailure(channelID, kNothingOnAir));
  }
  const double offset = (now - item->startTime).count();
  GetChannelCurrentResponse response;
  response.set_channel_id(channelID);
  response.set_file_path(wirePath(item->filePath));
  response.set_title(text::sanitizeUtf8(item->title));
  response.set_offset_seconds(offset);
  response.set_remaining_seconds((item->endTime - now).count());
  response.set_duration_seconds((item->endTime - item->startTime).count());
  response.set_media_type(std::string(mediaTypeText(item->mediaId.type)));
  response.set_media_id(item->mediaId.mediaId);
  response.set_artist_name(text::sanitizeUtf8(item->artistName.value_or("")));
  response.set_album_title(text::sanitizeUtf8(item->albumTitle.value_or("")));
  response.set_album_id(item->albumId.value_or(0));
  // For other types the field is not set and reads as 0, the value channelProgram sends for them.
  if (item->mediaId.type == ChannelMediaId::MediaType::episode) {
    response.set_show_id(lookupShowId(item->mediaId.mediaId).value_or(0));
  }
  // The offset is cut to whole seconds for the log line only; the response keeps the fraction.
  logger_.info(fmt::format("Current program for channel {}: {} at offset {}s", logClientText(channelID),
                           logClientText(item->title), static_cast<std::int64_t>(std::trunc(offset))));
  return makeResponseEnvelope(envelope.request_id(), std::move(response));
}

}  // namespace marquelle
