/*
 * Answers a lyrics request in up to three stages: take what the client sent, complete it from the
 * library or tags when title or artist is empty, then search through the provider manager. The
 * coroutine suspends while blocking work runs on one of two pools, the shared one for resolving
 * and the concern's own for searching. An atomic count shared by all requests limits the searches.
 * Each way out of the handler gives an envelope, holding either lyrics or an error text.
 */
#include "handlers/LyricsConcern.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "handlers/RequestKinds.h"
#include "logging/LogText.h"
#include "protocol/Envelopes.h"
#include "providers/LyricsModels.h"
#include "providers/ProviderManager.h"

namespace marquelle {

namespace asio = boost::asio;

// A new code needs its own case here; without one its fixed text would be empty.
std::string_view fixedText(LyricsErrorCode code) {
  switch (code) {
    case LyricsErrorCode::searchFailed: return "Lyrics search failed: ";
  }
  return "";
}

namespace {

// The answer with only error_message set, as the request edge builds it.
std::optional<MessageEnvelope> answerWith(const MessageEnvelope& envelope, std::string_view text) {
  // The look-up result is dereferenced unchecked, so the lyrics request has to stay among the
  // known request kinds.
  return findRequestKind(MessageEnvelope::kLyricsRequest)->failureResponse(envelope, std::string(text));
}

// One counted look-up for as long as it lives; taking one fails when `limit` are counted already.
class InFlight {
 public:
  // fetch_add returns the count before the increment. With a limit of 16, a previous value of 15
  // admits the sixteenth look-up, while 16 is refused and the increment taken back. Adding first
  // and testing the returned value keeps two simultaneous callers from both getting the last
  // place.
  static std::optional<InFlight> take(std::atomic<std::size_t>& count, std::size_t limit) {
    if (count.fetch_add(1) >= limit) {
      --count;
      return std::nullopt;
    }
    return std::optional<InFlight>(std::in_place, count);
  }
  explicit InFlight(std::atomic<std::size_t>& count) : count_(&count) {}
  // The source is emptied so that its destructor does not decrement too; one place taken is given
  // back once.
  InFlight(InFlight&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (count_ != nullptr) --*count_;
  }

 private:
  std::atomic<std::size_t>* count_;
};

std::optional<std::string> nonEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A client's duration counts only when it is a real positive number of seconds.
std::optional<double> positiveDuration(double seconds) {
  // The finite test is needed beside the comparison because NaN <= 0 is false. So 0 (an unset
  // field), -5, NaN and infinity become absent, and 215.4 stays.
  if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  return seconds;
}

}  // namespace

// At least one pool thread is created even when lookupThreads is 0, since a pool without threads
// would never run a look-up.
LyricsConcern::LyricsConcern(Dependencies dependencies)
    : providerManager_(std::move(dependencies.providerManager)),
      dataStore_(std::move(dependencies.dataStore)),
      pathMapper_(std::move(dependencies.pathMapper)),
      metadataExtractor_(std::move(dependencies.metadataExtractor)),
      blockingExecutor_(std::move(dependencies.blockingExecutor)),
      lookupPool_(std::max<std::size_t>(1, dependencies.lookupThreads)) {}

// Runs before the members are destroyed: stop keeps queued look-ups from starting, and join waits
// for those already running.
LyricsConcern::~LyricsConcern() {
  lookupPool_.stop();
  lookupPool_.join();
}

// shared_from_this needs the concern to be owned by a shared_ptr already, so this cannot be called
// from the constructor. The stored handler then shares that ownership.
void LyricsConcern::registerHandlers(RequestHandlerRegistry& registry) {
  registry.add(MessageEnvelope::kLyricsRequest,
               [self = shared_from_this()](const MessageEnvelope& envelope, const RequestContext&) {
                 return self->handleLyricsRequest(envelope.lyrics_request(), envelope);
               });
}

LyricsResponse LyricsConcern::makeLyricsResponse(const LyricsResult& result) {
  LyricsResponse response;
  response.set_has_synced(result.hasSynced());
  // Also guards the dereference of syncedLyrics below.
  if (response.has_synced()) {
    for (const LRCLine& line : parseLRC(*result.syncedLyrics)) {
      SyncedLyricLine* synced = response.add_synced_lines();
      synced->set_time_seconds(line.time);
      synced->set_text(line.text);
    }
  }
  response.set_plain_lyrics(result.plainLyrics.value_or(""));
  response.set_source(result.source);
  return response;
}

// Request and envelope are taken by value: the coroutine outlives the handler call that starts it,
// and references could dangle after the first suspension.
asio::awaitable<std::optional<MessageEnvelope>> LyricsConcern::handleLyricsRequest(LyricsRequest request,
                                                                                  MessageEnvelope envelope) {
  logger_.debug(fmt::format("[LYRICS] Handling lyrics request: title='{}', artist='{}', path='{}'",
                            logClientText(request.title()), logClientText(request.artist_name()),
                            logClientText(request.file_path())));
  if (!providerManager_) co_return answerWith(envelope, kNoProvider);

  std::string title = request.title();
  std::string artist = request.artist_name();
  std::optional<std::string> album = nonEmpty(request.album_name());
  std::optional<double> duration = positiveDuration(request.duration_seconds());

  if (title.empty() || artist.empty()) {
    auto resolving = runBlocking(blockingExecutor_, [self = shared_from_this(), path = request.file_path()] {
      return self->resolveSongInfo(path);
    });
    const ResolvedSongInfo resolved = co_await std::move(resolving);
    // What the library or the tags know replaces what the client sent; the client's own positive
    // duration is kept.
    if (resolved.title) title = *resolved.title;
    if (resolved.artist) artist = *resolved.artist;
    if (resolved.album) album = resolved.album;
    if (!duration) duration = resolved.durationSeconds;
    // Checked again because resolving may find nothing, or only one of the two. A client's artist
    // with a title from the tags is enough to go on.
    if (title.empty() || artist.empty()) co_return answerWith(envelope, kNoTitleOrArtist);
  }

  std::optional<LyricsResult> found;
  std::optional<std::string> failure;
  {
    // The place is held across the co_await, so it covers look-ups still queued for a pool thread
    // as well as running ones. It is released at the end of this block, before the answer is
    // built.
    const std::optional<InFlight> counted = InFlight::take(lookupsInFlight_, kMaxLookupsInFlight);
    if (!counted) {
      failure = "too many lyrics look-ups in progress; try again shortly";
    } else {
      auto lookingUp = runBlocking(lookupPool_.get_executor(),
                                   [providers = providerManager_, title, artist, album, duration] {
                                     return providers->searchLyricsHybrid(title, artist, album, duration);
                                   });
      try {
        found = co_await std::move(lookingUp);
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }
  }
  if (failure) {
    logger_.error(fmt::format("[LYRICS] Lyrics search failed: {}", logClientText(*failure)));
    // The temporary error lives until the end of this expression, and answerWith copies its text
    // into a string of its own.
    co_return answerWith(envelope, LyricsError(LyricsErrorCode::searchFailed, *failure).what());
  }
  if (!found) co_return answerWith(envelope, kNoLyricsFound);

  LyricsResponse response = makeLyricsResponse(*found);
  logger_.info(fmt::format("[LYRICS] Returning lyrics for '{}' by '{}' (synced: {}, lines: {}, source: {})",
                           logClientText(title), logClientText(artist), response.has_synced(),
                           response.synced_lines_size(), logClientText(response.source())));
  co_return makeResponseEnvelope(envelope, std::move(response));
}

}  // namespace marquelle
