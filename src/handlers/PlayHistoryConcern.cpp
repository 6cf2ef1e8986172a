/*
 * Records, lists, looks up and deletes the play history of a device, and stores playback offsets
 * as they arrive. The four answered requests share one path: check the input, resolve the client's
 * session to a device key, run the store call on the blocking pool, then wrap the result or the
 * error text in a response. Offset updates take another road: they are counted, posted to a strand
 * and applied there one at a time, with no answer. The session is read when an offset is applied,
 * not when it is queued.
 */
#include "handlers/PlayHistoryConcern.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "handlers/ClientPathText.h"
#include "handlers/RequestKinds.h"
#include "logging/LogText.h"
#include "platform/Text.h"
#include "protocol/Envelopes.h"
#include "protocol/WirePaths.h"
#include "sessions/ClientSessionManager.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

namespace asio = boost::asio;
using Case = MessageEnvelope::MessageCase;

namespace {

constexpr std::string_view kLibraryUnavailable = "Library data not available";
constexpr std::string_view kFilePathRequired = "file_path is required";
constexpr std::string_view kMediaTypeRequired = "media_type is required";
constexpr std::string_view kSessionNotFound = "Client session not found";
constexpr std::string_view kNoPath = "Access denied: invalid virtual path";
// An offset that is not a number cannot be resumed from (and SQLite would keep infinity but refuse NaN).
constexpr std::string_view kOffsetNotFinite = "offset_seconds must be a finite number";

// The look-up result is dereferenced unchecked, so kind must be one that findRequestKind knows.
// The failure is built by that kind's own entry, which gives the client the response type it waits
// for.
std::optional<MessageEnvelope> refuse(Case kind, const MessageEnvelope& envelope, std::string_view text) {
  return findRequestKind(kind)->failureResponse(envelope, std::string(text));
}

bool blank(const std::string& path) { return text::trimWhitespace(path).empty(); }

// A missing or out-of-range value becomes 0 instead of being cut to its low bits: 2147483648 gives
// 0, where a bare cast would give -2147483648.
std::int32_t to32(std::optional<std::int64_t> value) {
  if (!value) return 0;
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(*value);
}

}  // namespace

// The strand is built from the member blockingExecutor_, not from the parameter, which has been
// moved from by then. This relies on blockingExecutor_ being declared before updateStrand_ in the
// class.
PlayHistoryConcern::PlayHistoryConcern(Dependencies dependencies)
    : sessionManager_(std::move(dependencies.sessionManager)),
      dataStore_(std::move(dependencies.dataStore)),
      blockingExecutor_(std::move(dependencies.blockingExecutor)),
      updateStrand_(asio::make_strand(blockingExecutor_)) {}

// The concern must already be owned by a shared_ptr, since shared_from_this throws otherwise; this
// cannot be called from the constructor. The four answered kinds capture a strong pointer, so
// their registered handlers keep the concern alive.
void PlayHistoryConcern::registerHandlers(RequestHandlerRegistry& registry) {
  const auto self = shared_from_this();
  registry.add(Case::kAddPlayHistoryRequest, [self](const MessageEnvelope& envelope, const RequestContext& context) {
    return self->handleAdd(envelope, context.clientID);
  });
  registry.add(Case::kGetPlayHistoryRequest, [self](const MessageEnvelope& envelope, const RequestContext& context) {
    return self->handleList(envelope, context.clientID);
  });
  registry.add(Case::kGetPlayHistoryItemRequest,
               [self](const MessageEnvelope& envelope, const RequestContext& context) {
                 return self->handleItem(envelope, context.clientID);
               });
  registry.add(Case::kDeletePlayHistoryRequest, [self](const MessageEnvelope& envelope, const RequestContext& context) {
    return self->handleDelete(envelope, context.clientID);
  });
  // Holds only a weak pointer, so this handler does not extend the concern's life, and an update
  // that arrives after its end is ignored. The lambda is itself a coroutine that reads its capture
  // and its reference parameters when it is first resumed, so they must still exist then.
  registry.add(Case::kUpdatePlaybackOffsetRequest,
               [weak = std::weak_ptr<PlayHistoryConcern>(self)](
                   const MessageEnvelope& envelope,
                   const RequestContext& context) -> asio::awaitable<std::optional<MessageEnvelope>> {
                 if (const auto concern = weak.lock()) {
                   concern->queueOffsetUpdate(envelope.update_playback_offset_request(), context.clientID);
                 }
                 // An empty result means that no envelope goes back to the client.
                 co_return std::nullopt;
               });
}

// The empty result has two uses: handleAdd refuses the request, while handleList passes it on as
// the filter. The texts must stay in step with the comparisons in toItem, or stored rows would
// come back as unspecified.
std::optional<std::string> PlayHistoryConcern::storedMediaType(int mediaType) {
  switch (mediaType) {
    case PLAY_HISTORY_MEDIA_TYPE_MOVIE: return "movie";
    case PLAY_HISTORY_MEDIA_TYPE_SHOW: return "show";
    case PLAY_HISTORY_MEDIA_TYPE_MUSIC: return "music";
    default: return std::nullopt;
  }
}

// Missing ids go out as 0, the counterpart of handleAdd, which stores ids below 1 as absent.
PlayHistoryItem PlayHistoryConcern::toItem(const PlayHistoryRecord& record) {
  PlayHistoryItem item;
  item.set_id(record.id);
  // The path in its wire form, which reads back to the stored one; library texts made valid.
  item.set_file_path(wirePath(record.filePath));
  if (record.mediaType == "movie") {
    item.set_media_type(PLAY_HISTORY_MEDIA_TYPE_MOVIE);
  } else if (record.mediaType == "show") {
    item.set_media_type(PLAY_HISTORY_MEDIA_TYPE_SHOW);
  } else if (record.mediaType == "music") {
    item.set_media_type(PLAY_HISTORY_MEDIA_TYPE_MUSIC);
  } else {
    item.set_media_type(PLAY_HISTORY_MEDIA_TYPE_UNSPECIFIED);
  }
  item.set_offset_seconds(record.offsetSeconds);
  // Whole seconds toward zero; a time that is not a finite number in range reads as 0.
  const double seconds = record.playedAt.time_since_epoch().count();
  // Converting a double outside the 64-bit range is undefined behaviour, so the bound sits just
  // under 2^63, about 9.223e18. When the test fails the field is left at its default of 0.
  if (std::isfinite(seconds) && std::fabs(seconds) < 9.2e18) item.set_played_at_unix(static_cast<std::int64_t>(seconds));
  item.set_movie_id(record.movieID.value_or(0));
  item.set_show_id(record.showID.value_or(0));
  item.set_episode_id(record.episodeID.value_or(0));
  item.set_artist_id(record.artistID.value_or(0));
  item.set_album_id(record.albumID.value_or(0));
  item.set_song_id(record.songID.value_or(0));
  // Protobuf string fields must hold valid UTF-8, so library texts are cleaned before they are
  // set.
  item.set_title(text::sanitizeUtf8(record.title));
  item.set_year(to32(record.year));
  item.set_show_title(text::sanitizeUtf8(record.showTitle));
  item.set_season_number(to32(record.seasonNumber));
  item.set_episode_number(to32(record.episodeNumber));
  item.set_artist_name(text::sanitizeUtf8(record.artistName));
  item.set_album_title(text::sanitizeUtf8(record.albumTitle));
  item.set_song_title(text::sanitizeUtf8(record.songTitle));
  return item;
}

// Turns the connection's client id into the key that history rows are filed under. It is empty
// when the session manager no longer has that session, and the callers then stop before touching
// the store.
std::optional<std::string> PlayHistoryConcern::deviceKey(const std::string& clientID) const {
  const std::optional<ClientSession> session = sessionManager_->session(clientID);
  if (!session) return std::nullopt;
  return session->deviceIdentifier;
}

// The checks run from the cheapest to the session look-up, and the first that fails decides the
// error text. Both parameters are taken by value, so the coroutine frame owns them across the
// co_await.
asio::awaitable<std::optional<MessageEnvelope>> PlayHistoryConcern::handleAdd(MessageEnvelope envelope,
                                                                            std::string clientID) {
  logger_.debug("Handling add play history request");
  // Refers into envelope, which must stay unmoved while this is in use; the pool job below
  // captures its own copy of the request.
  const AddPlayHistoryRequest& request = envelope.add_play_history_request();
  constexpr Case kind = Case::kAddPlayHistoryRequest;
  if (!dataStore_) co_return refuse(kind, envelope, kLibraryUnavailable);
  if (blank(request.file_path())) co_return refuse(kind, envelope, kFilePathRequired);
  // Filed under the path the library knows the file by.
  const std::optional<std::string> filePath = clientVirtualPath(request.file_path());
  if (!filePath) co_return refuse(kind, envelope, kNoPath);
  const std::optional<std::string> mediaType = storedMediaType(request.media_type());
  if (!mediaType) co_return refuse(kind, envelope, kMediaTypeRequired);
  if (!std::isfinite(request.offset_seconds())) co_return refuse(kind, envelope, kOffsetNotFinite);
  const std::optional<std::string> key = deviceKey(clientID);
  if (!key) co_return refuse(kind, envelope, kSessionNotFound);

  // Protobuf reads an unset number as 0, so anything below 1 is taken as no id: 0 is stored as
  // absent, 7 as 7.
  const auto id = [](std::int64_t value) -> std::optional<std::int64_t> {
    if (value < 1) return std::nullopt;
    return value;
  };
  auto writing =
      runBlocking(blockingExecutor_, [store = dataStore_, key = *key, request, filePath = *filePath,
                                      mediaType = *mediaType, id]() -> bool {
        // The job owns copies of the store pointer and of every value it uses, so it needs neither
        // this object nor the coroutine frame.
        store->write().upsertPlayHistory(key, filePath, mediaType, request.offset_seconds(),
                                         id(request.movie_id()), id(request.show_id()), id(request.episode_id()),
                                         id(request.artist_id()), id(request.album_id()), id(request.song_id()));
        // The upsert's own result is not looked at: reaching this line without an exception is
        // what counts as success.
        return true;
      });
  AddPlayHistoryResponse response;
  try {
    response.set_success(co_await std::move(writing));
  } catch (const std::exception& error) {
    // Store errors are answered with an ordinary add response carrying success false and the text,
    // not through refuse.
    logger_.error(fmt::format("Add play history failed: {}", error.what()));
    response.set_success(false);
    response.set_error_message(fmt::format("Failed to add play history: {}", error.what()));
  }
  co_return makeResponseEnvelope(envelope, std::move(response));
}

// Unlike handleAdd, an unknown or unspecified media type is no error here: the filter is simply
// empty. The rows come from the store in its own order, with kListLimit (100) handed over as the
// limit, and are converted after the await.
asio::awaitable<std::optional<MessageEnvelope>> PlayHistoryConcern::handleList(MessageEnvelope envelope,
                                                                             std::string clientID) {
  logger_.debug("Handling get play history request");
  constexpr Case kind = Case::kGetPlayHistoryRequest;
  if (!dataStore_) co_return refuse(kind, envelope, kLibraryUnavailable);
  const std::optional<std::string> key = deviceKey(clientID);
  if (!key) co_return refuse(kind, envelope, kSessionNotFound);
  auto reading = runBlocking(
      blockingExecutor_,
      [store = dataStore_, key = *key, filter = storedMediaType(envelope.get_play_history_request().media_type())] {
        return store->read().getPlayHistory(key, filter, kListLimit);
      });
  GetPlayHistoryResponse response;
  try {
    for (const PlayHistoryRecord& record : co_await std::move(reading)) *response.add_entries() = toItem(record);
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Get play history failed: {}", error.what()));
    // An exception can come from the middle of the conversion loop, so entries already added are
    // removed; an error answer never carries part of a list.
    response.clear_entries();
    response.set_error_message(fmt::format("Failed to fetch play history: {}", error.what()));
  }
  co_return makeResponseEnvelope(envelope, std::move(response));
}

// A path with no history row is a normal answer: found keeps its default of false, no entry is set
// and no error text is given.
asio::awaitable<std::optional<MessageEnvelope>> PlayHistoryConcern::handleItem(MessageEnvelope envelope,
                                                                             std::string clientID) {
  logger_.debug("Handling get play history item request");
  constexpr Case kind = Case::kGetPlayHistoryItemRequest;
  const std::string& clientPath = envelope.get_play_history_item_request().file_path();
  if (!dataStore_) co_return refuse(kind, envelope, kLibraryUnavailable);
  if (blank(clientPath)) co_return refuse(kind, envelope, kFilePathRequired);
  const std::optional<std::string> path = clientVirtualPath(clientPath);
  if (!path) co_return refuse(kind, envelope, kNoPath);
  const std::optional<std::string> key = deviceKey(clientID);
  if (!key) co_return refuse(kind, envelope, kSessionNotFound);
  auto reading = runBlocking(blockingExecutor_, [store = dataStore_, key = *key, path = *path] {
    return store->read().getPlayHistoryItem(key, path);
  });
  GetPlayHistoryItemResponse response;
  try {
    if (const std::optional<PlayHistoryRecord> record = co_await std::move(reading)) {
      response.set_found(true);
      *response.mutable_entry() = toItem(*record);
    }
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Get play history item failed: {}", error.what()));
    // found was set before toItem ran, so a throw during the conversion has to be undone here.
    response.set_found(false);
    response.clear_entry();
    response.set_error_message(fmt::format("Failed to fetch play history item: {}", error.what()));
  }
  co_return makeResponseEnvelope(envelope, std::move(response));
}

// Goes through the same path and session checks as handleItem, so a row is addressed by the same
// pair of device key and resolved path.
asio::awaitable<std::optional<MessageEnvelope>> PlayHistoryConcern::handleDelete(MessageEnvelope envelope,
                                                                               std::string clientID) {
  logger_.debug("Handling delete play history request");
  constexpr Case kind = Case::kDeletePlayHistoryRequest;
  const std::string& clientPath = envelope.delete_play_history_request().file_path();
  if (!dataStore_) co_return refuse(kind, envelope, kLibraryUnavailable);
  if (blank(clientPath)) co_return refuse(kind, envelope, kFilePathRequired);
  const std::optional<std::string> path = clientVirtualPath(clientPath);
  if (!path) co_return refuse(kind, envelope, kNoPath);
  const std::optional<std::string> key = deviceKey(clientID);
  if (!key) co_return refuse(kind, envelope, kSessionNotFound);
  auto deleting = runBlocking(blockingExecutor_, [store = dataStore_, key = *key, path = *path] {
    return store->write().deletePlayHistory(key, path);
  });
  DeletePlayHistoryResponse response;
  try {
    // Here success is the store's own result, where handleAdd reports true for any call that did
    // not throw.
    response.set_success(co_await std::move(deleting));
  } catch (const std::exception& error) {
    logger_.error(fmt::format("Delete play history failed: {}", error.what()));
    response.set_success(false);
    response.set_error_message(fmt::format("Failed to delete play history: {}", error.what()));
  }
  co_return makeResponseEnvelope(envelope, std::move(response));
}

// Reserves a place in the queue before posting. fetch_add returns the count before the increment:
// with 1023 waiting the update is accepted as the 1024th, with 1024 waiting it is dropped. Adding
// first and undoing on refusal keeps two threads from both taking the last place, which a separate
// read and add would allow.
void PlayHistoryConcern::queueOffsetUpdate(const UpdatePlaybackOffsetRequest& request, const std::string& clientID) {
  if (pendingUpdates_.fetch_add(1) >= kMaxPendingOffsetUpdates) {
    // Gives back the place just reserved; without this each refusal would shrink the queue for
    // good.
    --pendingUpdates_;
    logger_.warning("Dropped a playback offset update: too many updates waiting");
    return;
  }
  // The request is only a reference, so path and offset are copied into the task. The weak pointer
  // lets the concern be destroyed while updates wait.
  asio::post(updateStrand_, [weak = weak_from_this(), clientID, path = request.file_path(),
                             offset = request.offset_seconds()] {
    const auto self = weak.lock();
    // The counter belongs to the concern, so once that is gone there is no place to give back.
    if (!self) return;
    self->applyOffsetUpdate(clientID, path, offset);
    // Released after the store call, so the update being applied still counts towards the limit.
    --self->pendingUpdates_;
  });
}

// Runs on the strand. There is nobody to answer, so each failed check just drops the update. A
// session that ended or lost its authentication while the update was queued is caught here.
void PlayHistoryConcern::applyOffsetUpdate(const std::string& clientID, const std::string& filePath,
                                           double offsetSeconds) const {
  const std::optional<ClientSession> session = sessionManager_->session(clientID);
  if (!session || !session->isAuthenticated) return;
  if (blank(filePath) || !dataStore_) return;
  const std::optional<std::string> storedPath = clientVirtualPath(filePath);
  if (!storedPath) return;
  if (!std::isfinite(offsetSeconds)) {
    logger_.debug("Dropped a playback offset update: the offset is not a finite number");
    return;
  }
  // Looks the session up a second time, so it can be missing even though the check above passed.
  const std::optional<std::string> key = deviceKey(clientID);
  if (!key) return;
  try {
    dataStore_->write().updatePlaybackOffset(*key, *storedPath, offsetSeconds);
  } catch (const std::exception& error) {
    // Swallowing store errors here lets the queued task go on to release its place in the count.
    logger_.debug(fmt::format("Failed to update playback offset: {}", error.what()));
  }
}

}  // namespace marquelle
