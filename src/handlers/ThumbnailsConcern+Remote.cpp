/*
 * Answers with pictures that are passed on as they were received: a person's photo from a URL in
 * the store, and album art from a URL or a file on the server. Both coroutines try the cache
 * first, then look up the location, get the bytes, save them and answer. Store lookups, downloads
 * and file reads run on the blocking executor and are awaited. A URL has to pass the https host
 * check before it is fetched, and a person's photo must also come from the configured image host.
 */
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "config/VirtualPathMapper.h"
#include "handlers/BrowseConcern.h"
#include "handlers/ClientPathText.h"
#include "handlers/ThumbnailsConcern.h"
#include "logging/LogText.h"
#include "platform/FileUtil.h"
#include "protocol/Envelopes.h"
#include "providers/HttpClient.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The bytes are not resized, and width and height repeat the bounds asked for, not the picture's
// own size.
MessageEnvelope answer(const MessageEnvelope& request, std::string bytes) {
  const ThumbnailRequest& thumbnail = request.thumbnail_request();
  ThumbnailResponse response;
  response.set_path(thumbnail.path());
  response.set_image_data(std::move(bytes));
  response.set_width(thumbnail.max_width());
  response.set_height(thumbnail.max_height());
  return makeResponseEnvelope(request, std::move(response));
}

MessageEnvelope failure(const MessageEnvelope& request, std::string text) {
  ThumbnailResponse response;
  response.set_path(request.thumbnail_request().path());
  response.set_error_message(std::move(text));
  return makeResponseEnvelope(request, std::move(response));
}

// The host of a URL text; none when it is not an "https://" address with a host.
std::optional<std::string> httpsHost(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  // The comparison is case-sensitive, so a scheme in capitals is turned down as well.
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(scheme.size());
  // Cuts path, query and fragment off: "name:8443/a.jpg" leaves "name:8443". Without any of these
  // marks the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;  // no user information
  // Some URL parsers read a backslash as a slash and would see another host than this one does, so
  // such text is refused.
  if (rest.find_first_of(" \t\r\n\\") != std::string_view::npos) return std::nullopt;
  // Drops the port: "name:8443" gives "name". A bracketed host has colons of its own and is cut
  // after the bracket, so "[a:b]:443" gives "[a:b]". With no closing bracket, npos + 1 wraps to 0
  // and the host comes out empty, which is refused below.
  std::string_view host = rest.starts_with('[') ? rest.substr(0, rest.find(']') + 1) : rest.substr(0, rest.find(':'));
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

}  // namespace

// Returns whatever status the server gave, so callers must check it before they use the body. A
// failure in the client is thrown out of the co_await.
asio::awaitable<ThumbnailsConcern::Fetched> ThumbnailsConcern::fetch(std::string url) {
  auto getting = runBlocking(blockingExecutor_, [this, url]() -> Fetched {
    HttpRequest request;
    request.url = url;
    const HttpResponse response = imageClient_->get(request);
    return Fetched{response.status, response.body};
  });
  co_return co_await std::move(getting);
}

// Cached photos are answered even when there is no data store, as the cache is asked first.
// `request` points into `envelope`, which therefore must stay in place until the last answer is
// built.
asio::awaitable<MessageEnvelope> ThumbnailsConcern::personPhoto(MessageEnvelope envelope, std::string personName) {
  const ThumbnailRequest& request = envelope.thumbnail_request();
  const std::string key = ThumbnailCache::cacheKey(ThumbnailCache::keyText(
      "personphoto|", personName, 0, request.max_width(), request.max_height(), request.quality()));
  if (std::optional<std::string> cached = co_await readCached(key, "Failed to read cached person photo: ")) {
    logger_.debug("Returning cached person photo for: " + logClientText(personName));
    co_return answer(envelope, std::move(*cached));
  }
  if (!dataStore_) co_return failure(envelope, "Library data not available");

  auto lookingUp = runBlocking(blockingExecutor_, [store = dataStore_, personName]() -> std::optional<std::string> {
    try {
      return store->read().getPersonPhotoUrl(personName);
    } catch (const std::exception&) {
      // A failed lookup gets the same answer as a person without a photo.
      return std::nullopt;  // the store logs its own failure
    }
  });
  const std::optional<std::string> url = co_await std::move(lookingUp);
  if (!url) co_return failure(envelope, "No photo available");
  const std::optional<std::string> host = httpsHost(*url);
  // The hosts must be equal to the letter; ports play no part, as both sides have dropped them.
  // With no image host configured, nothing is fetched.
  if (!host || trustedImageHost_.empty() || *host != trustedImageHost_) co_return failure(envelope, "No photo available");

  Fetched fetched;
  try {
    fetched = co_await fetch(*url);
  } catch (const HttpClientError& error) {
    // This code alone gets the short "Photo too large" text; other client errors are answered with
    // their own message.
    if (error.code() == HttpClientErrorCode::responseTooLarge) {
      logger_.warning(fmt::format("Person photo response too large (more than {} bytes) for: {}",
                                  kMaxRemoteImageBytes, logClientText(personName)));
      co_return failure(envelope, "Photo too large");
    }
    logger_.error(std::string("Failed to fetch person photo from URL: ") + error.what());
    co_return failure(envelope, std::string("Failed to fetch person photo: ") + error.what());
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to fetch person photo from URL: ") + error.what());
    co_return failure(envelope, std::string("Failed to fetch person photo: ") + error.what());
  }
  // Checked before the save: a 404 is answered as a failure and leaves the cache alone, so a later
  // request tries again.
  if (fetched.status < 200 || fetched.status > 299) {
    logger_.warning("Person photo fetch returned non-success status for: " + logClientText(personName));
    co_return failure(envelope, "Photo fetch failed");
  }
  // Passed as a copy, because the answer below still needs the body; moving it here would send an
  // empty picture.
  co_await saveCached(fetched.body, key);
  logger_.info("Fetched and cached person photo for: " + logClientText(personName));
  co_return answer(envelope, std::move(fetched.body));
}

// Accepts a file inside the album art folder or one that maps back into a library location. Both
// sides are compared with links and ".." resolved, so a link is judged by its target. This touches
// the disk and belongs on the blocking executor.
bool ThumbnailsConcern::albumArtFileAllowed(const fs::path& file) const {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(file, error);
  if (error) return false;
  const fs::path folder = fs::weakly_canonical(albumArtFolder_, error);
  if (!error) {
    // Compares whole path components. For the folder /a/art, the file /a/art/x.jpg uses up the
    // folder's parts and is accepted, while /a/art2/x.jpg stops at "art2" and goes on to the
    // location test.
    const auto [end, _] = std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
    if (end == folder.end()) return true;
  }
  return pathMapper_ && pathMapper_->absoluteToVirtualUncached(resolved.string()).has_value();
}

// The cache key is made from the client's path, not from the art's location, so a hit needs no
// lookup.
asio::awaitable<MessageEnvelope> ThumbnailsConcern::albumArt(MessageEnvelope envelope) {
  const ThumbnailRequest& request = envelope.thumbnail_request();
  const std::string path = request.path();
  const std::string key = ThumbnailCache::cacheKey(
      ThumbnailCache::keyText("albumart|", path, 0, request.max_width(), request.max_height(), request.quality()));
  if (std::optional<std::string> cached = co_await readCached(key, "Failed to read cached album art: ")) {
    logger_.debug("Returning cached album art for: " + logClientText(path));
    co_return answer(envelope, std::move(*cached));
  }
  std::optional<std::string> location;
  // An unusable path or an absent `browse_` leaves the location empty, which is answered like art
  // that was not found.
  if (const std::optional<std::string> virtualPath = clientVirtualPath(path); browse_ && virtualPath) {
    location = co_await browse_->lookupAlbumArtUrl(*virtualPath);
  }
  if (!location) co_return failure(envelope, "No album art available");

  if (location->starts_with("http://") || location->starts_with("https://")) {
    // Only https: plain HTTP art is refused rather than fetched in the clear.
    if (!httpsHost(*location)) co_return failure(envelope, "Invalid album art URL");
    Fetched fetched;
    try {
      fetched = co_await fetch(*location);
      // An error page is not art: cached, it would stand in for the art for good.
      if (fetched.status < 200 || fetched.status > 299) {
        // Thrown inside the try so that a bad status shares the logging and answer below: a 404
        // reads "Failed to fetch album art: HTTP status 404".
        throw std::runtime_error(fmt::format("HTTP status {}", fetched.status));
      }
    } catch (const std::exception& error) {
      logger_.error(std::string("Failed to fetch album art from URL: ") + error.what());
      co_return failure(envelope, std::string("Failed to fetch album art: ") + error.what());
    }
    co_await saveCached(fetched.body, key);
    logger_.info("Fetched and cached album art from URL for: " + logClientText(path));
    co_return answer(envelope, std::move(fetched.body));
  }

  // Returns the bytes and a reason; a reason that is not empty marks failure. The lambda holds the
  // concern itself, as it uses its members on another thread.
  auto reading = runBlocking(blockingExecutor_, [self = shared_from_this(), file = *location]()
                                                    -> std::pair<std::string, std::string> {
    if (!self->albumArtFileAllowed(file)) return {{}, "the file is outside the album art folder and the locations"};
    try {
      std::error_code error;
      const auto size = fs::file_size(file, error);
      // A file of exactly the limit still passes. If the size can't be told, the read goes ahead
      // and reports its own failure.
      if (!error && size > kMaxRemoteImageBytes) return {{}, "the file is too large"};
      std::string bytes = readWholeFile(file);
      // Turned into a failure here, or an empty picture would be cached and sent as art.
      if (bytes.empty()) return {{}, "the file is empty"};
      return {std::move(bytes), {}};
    } catch (const fs::filesystem_error& error) {
      // The cause alone: where the art lies on the server is not the client's business.
      return {{}, error.code().message()};
    } catch (const std::exception& error) {
      return {{}, error.what()};
    }
  });
  auto [bytes, readFailure] = co_await std::move(reading);
  if (!readFailure.empty()) {
    // The log names the file's location; the client is told the reason without it.
    logger_.error(fmt::format("Failed to read album art file at {}: {}", logClientText(*location), readFailure));
    co_return failure(envelope, "Failed to read album art: " + readFailure);
  }
  co_await saveCached(bytes, key);
  logger_.info("Returning album art from file for: " + logClientText(path));
  co_return answer(envelope, std::move(bytes));
}

}  // namespace marquelle
