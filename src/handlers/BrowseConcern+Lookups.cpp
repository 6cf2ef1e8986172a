/*
 * Finds what the library holds about a file, starting from its virtual path. A single look-up
 * turns the path into a file id, the id into a film, episode or song link, and the link into the
 * record that supplies the answer. The listing look-up gets rows with links and titles already
 * joined by the store, and must shape them into the same titles and ids as the single one. The
 * blocking functions read on the calling thread, while the awaitable ones hand their reads to the
 * blocking executor and resume with the result.
 */
#include <fmt/format.h>

#include "async/BlockingWork.h"
#include "handlers/BrowseConcern.h"
#include "handlers/ServerMessageHandlers.h"
#include "logging/LogText.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

// The library look-ups by virtual path. Library files are stored under their virtual path (bytes,
// as the mapper gives it), so the path goes to the store exactly as received: callers pass the
// virtual path a client's text stands for (clientVirtualPath), not the text itself. None of them
// fails: a store error is logged and gives the empty result, also when part of the result had been
// found already.

namespace marquelle {

namespace {

// The value none is also what a default Link holds, so returning {} from findLink means that
// nothing was found.
enum class FileLink { none, movie, episode, song };

// The id belongs to a different table for each kind, so it must not be used before kind is
// checked; with none it stays 0 and names no record.
struct Link {
  FileLink kind = FileLink::none;
  std::int64_t id = 0;
};

// The film, episode (and, when asked, song) a file belongs to, in that order of precedence.
Link findLink(SQLiteDataStore& store, const std::string& virtualPath, bool includeSongs) {
  const std::optional<MediaFile> file = store.read().getFile(virtualPath);
  // Links are looked up by file id, so a file record without one counts as unknown.
  if (!file || !file->id) {
    return {};
  }
  if (auto movieId = store.read().getMovieIdForFile(*file->id)) {
    return {FileLink::movie, *movieId};
  }
  if (auto episodeId = store.read().getEpisodeIdForFile(*file->id)) {
    return {FileLink::episode, *episodeId};
  }
  // With songs left out, a song's file comes back as none, and the overview, ratings and credits
  // look-ups then give their empty result without reading further.
  if (includeSongs) {
    if (auto songId = store.read().getSongIdForFile(*file->id)) {
      return {FileLink::song, *songId};
    }
  }
  return {};
}

// What clients show for a rating: the stored text, but "Not Rated" for NR.
std::string ratingDisplayName(MovieRating rating) {
  return rating == MovieRating::nr ? std::string("Not Rated") : std::string(ratingText(rating));
}
std::string ratingDisplayName(TVRating rating) {
  return rating == TVRating::nr ? std::string("Not Rated") : std::string(ratingText(rating));
}

// For show "Example", season 1, episode 2 and title "Start" this gives "Example S01E02 - Start".
// The numbers are padded to two digits but not cut, so episode 112 prints as E112. A missing or
// empty title drops the dash as well.
std::string episodeLabel(const Show& show, const Episode& episode) {
  std::string label = fmt::format("{} S{:02}E{:02}", show.title, episode.seasonNumber, episode.episodeNumber);
  if (episode.title && !episode.title->empty()) {
    label += " - ";
    label += *episode.title;
  }
  return label;
}

}  // namespace

// Runs its reads one after another on the calling thread. A link may name a record that is not
// found, so each record is checked before use, and a missing one gives the empty LibraryInfo
// instead of trying the next kind of link.
LibraryInfo BrowseConcern::lookupLibraryInfoBlocking(const std::string& virtualPath) {
  if (!dataStore_) {
    return {};
  }
  try {
    SQLiteDataStore& store = *dataStore_;
    const Link link = findLink(store, virtualPath, true);
    switch (link.kind) {
      case FileLink::movie: {
        const std::optional<Movie> movie = store.read().getMovie(link.id);
        if (!movie) return {};
        LibraryInfo info;
        // A film "Example" from 1999 is shown as "Example (1999)"; without a year the title stands
        // alone.
        info.title = movie->year ? fmt::format("{} ({})", movie->title, *movie->year) : movie->title;
        info.movieId = link.id;
        return info;
      }
      case FileLink::episode: {
        const std::optional<Episode> episode = store.read().getEpisode(link.id);
        if (!episode) return {};
        const std::optional<Show> show = store.read().getShow(episode->showId);
        // The label starts with the show's title, so an episode whose show is missing gives
        // nothing, not even its ids.
        if (!show) return {};
        LibraryInfo info;
        info.title = episodeLabel(*show, *episode);
        info.showId = episode->showId;
        info.episodeId = link.id;
        return info;
      }
      case FileLink::song: {
        // Songs are listed under their file name; only the album identifier is reported.
        const std::optional<Song> song = store.read().getSong(link.id);
        if (!song) return {};
        LibraryInfo info;
        info.albumId = song->albumId;
        return info;
      }
      case FileLink::none:
        return {};
    }
  } catch (const std::exception& e) {
    logger_.warning(fmt::format("Failed to look up library info for {}: {}", logClientText(virtualPath),
                                e.what()));
  }
  // Reached after a logged error; each case of the switch returns by itself.
  return {};
}

namespace {

// What a listing shows of a file's links: the same precedence as one look-up (film, then
// episode, then song); a link whose record is gone gives nothing.
std::optional<LibraryInfo> libraryInfoOf(const ListingLinks& link) {
  LibraryInfo info;
  if (link.movieLink) {
    // A film link without a title means the film record was not found. The result is then nothing,
    // even if the file also has an episode or song link, just as the single look-up stops at the
    // first link it finds.
    if (!link.movieTitle) return std::nullopt;
    info.title = link.movieYear ? fmt::format("{} ({})", *link.movieTitle, *link.movieYear) : *link.movieTitle;
    info.movieId = *link.movieLink;
  } else if (link.episodeLink) {
    if (!link.episodeFound) return std::nullopt;
    // Must keep the format of episodeLabel, which builds the same text from full records;
    // otherwise a file's title would differ between a listing and a single look-up.
    std::string label = fmt::format("{} S{:02}E{:02}", link.showTitle, link.seasonNumber, link.episodeNumber);
    if (link.episodeTitle && !link.episodeTitle->empty()) {
      label += " - ";
      label += *link.episodeTitle;
    }
    info.title = std::move(label);
    info.showId = link.showId;
    info.episodeId = *link.episodeLink;
  } else if (link.songLink) {
    if (!link.songAlbumId) return std::nullopt;
    info.albumId = *link.songAlbumId;
  } else {
    return std::nullopt;
  }
  return info;
}

// Files without a result are left out of the map instead of getting an empty entry. Since emplace
// keeps an existing entry, a path that turns up in two calls keeps the result of the first.
void addLibraryInfos(std::unordered_map<std::string, ListingLinks>&& links,
                     std::unordered_map<std::string, LibraryInfo>& infos) {
  for (auto& [path, link] : links) {
    if (auto info = libraryInfoOf(link)) infos.emplace(path, std::move(*info));
  }
}

}  // namespace

// With no folder given, an empty path list returns an empty map before the store is read.
std::unordered_map<std::string, LibraryInfo> BrowseConcern::lookupLibraryInfoBatchBlocking(
    const std::vector<std::string>& virtualPaths) {
  return lookupLibraryInfoInFolderBlocking(std::nullopt, virtualPaths);
}

// Merges up to two queries into one map, the folder's first, so a path found by both keeps the
// folder's entry.
std::unordered_map<std::string, LibraryInfo> BrowseConcern::lookupLibraryInfoInFolderBlocking(
    const std::optional<std::string>& folderVirtualPath, const std::vector<std::string>& otherPaths) {
  std::unordered_map<std::string, LibraryInfo> infos;
  if (!dataStore_ || (!folderVirtualPath && otherPaths.empty())) {
    return infos;
  }
  try {
    auto library = dataStore_->read();
    if (folderVirtualPath) addLibraryInfos(library.getListingLinksInFolder(*folderVirtualPath), infos);
    if (!otherPaths.empty()) addLibraryInfos(library.getListingLinksBatch(otherPaths), infos);
  } catch (const std::exception& e) {
    logger_.warning(fmt::format("Failed to look up library info for {} paths: {}", otherPaths.size(), e.what()));
    // If the second query throws, the folder's entries are already in the map; clearing them means
    // a caller gets the complete answer or none.
    infos.clear();
  }
  return infos;
}

// Needs no error handling around the job because the blocking version catches store errors itself.
// The path is taken by value so that it outlives the caller's string while the coroutine waits.
boost::asio::awaitable<LibraryInfo> BrowseConcern::lookupLibraryInfo(std::string virtualPath) {
  if (!dataStore_) {
    co_return LibraryInfo{};
  }
  // The job holds its own reference to the concern, so the store and logger remain valid until it
  // ends, even if other owners let go meanwhile.
  auto lookup = runBlocking(blockingExecutor_, [self = shared_from_this(), path = std::move(virtualPath)] {
    return self->lookupLibraryInfoBlocking(path);
  });
  co_return co_await std::move(lookup);
}

// The shared frame of the look-ups below: body runs on the blocking executor with the store and
// the path, and its return value becomes the awaited result. Only a view of failureText is kept,
// so it must outlive the job; the callers here pass string literals.
template <typename Result, typename Body>
boost::asio::awaitable<Result> BrowseConcern::lookUp(std::string virtualPath, std::string_view failureText,
                                                              Body body) {
  if (!dataStore_) {
    co_return Result{};
  }
  auto lookup = runBlocking(blockingExecutor_, [self = shared_from_this(), path = std::move(virtualPath), failureText,
                                                body = std::move(body)]() -> Result {
    // Caught inside the job, where the path is at hand for the log, so the awaiting coroutine sees
    // an empty Result and no exception.
    try {
      return body(*self->dataStore_, path);
    } catch (const std::exception& e) {
      self->logger_.warning(fmt::format("{}{}: {}", failureText, logClientText(path), e.what()));
      return Result{};
    }
  });
  co_return co_await std::move(lookup);
}

boost::asio::awaitable<std::optional<std::string>> BrowseConcern::lookupOverview(std::string virtualPath) {
  return lookUp<std::optional<std::string>>(
      std::move(virtualPath), "Failed to look up overview for ",
      [](SQLiteDataStore& store, const std::string& path) -> std::optional<std::string> {
        const Link link = findLink(store, path, false);
        if (link.kind == FileLink::movie) {
          const std::optional<Movie> movie = store.read().getMovie(link.id);
          return movie ? movie->overview : std::nullopt;
        }
        if (link.kind == FileLink::episode) {
          const std::optional<Episode> episode = store.read().getEpisode(link.id);
          if (!episode) return std::nullopt;
          // An empty overview counts as missing, and the show's text is used in its place.
          if (episode->overview && !episode->overview->empty()) return episode->overview;
          const std::optional<Show> show = store.read().getShow(episode->showId);
          return show ? show->overview : std::nullopt;
        }
        return std::nullopt;
      });
}

// An episode has no rating of its own here; it takes its show's.
boost::asio::awaitable<BrowseConcern::Ratings> BrowseConcern::lookupRatings(std::string virtualPath) {
  return lookUp<Ratings>(std::move(virtualPath), "Failed to look up ratings for ",
                         [](SQLiteDataStore& store, const std::string& path) -> Ratings {
                           const Link link = findLink(store, path, false);
                           if (link.kind == FileLink::movie) {
                             const std::optional<Movie> movie = store.read().getMovie(link.id);
                             if (!movie) return {};
                             Ratings ratings;
                             // No stored rating leaves the field unset, which differs from a
                             // stored NR, sent as "Not Rated".
                             if (movie->rating) ratings.rating = ratingDisplayName(*movie->rating);
                             ratings.rottenTomatoesScore = movie->rottenTomatoesScore;
                             return ratings;
                           }
                           if (link.kind == FileLink::episode) {
                             const std::optional<Episode> episode = store.read().getEpisode(link.id);
                             if (!episode) return {};
                             const std::optional<Show> show = store.read().getShow(episode->showId);
                             if (!show) return {};
                             Ratings ratings;
                             // Shows carry no critics' score.
                             if (show->rating) ratings.rating = ratingDisplayName(*show->rating);
                             return ratings;
                           }
                           return {};
                         });
}

boost::asio::awaitable<BrowseConcern::CreditsAndGenres> BrowseConcern::lookupCreditsAndGenres(
    std::string virtualPath) {
  return lookUp<CreditsAndGenres>(
      std::move(virtualPath), "Failed to look up credits/genres for ",
      [](SQLiteDataStore& store, const std::string& path) -> CreditsAndGenres {
        // Generic so that it accepts both the film and the show cast lists; the store's order is
        // kept.
        const auto names = [](const auto& cast) {
          std::vector<std::string> result;
          result.reserve(cast.size());
          for (const auto& member : cast) result.push_back(member.name);
          return result;
        };
        const Link link = findLink(store, path, false);
        if (link.kind == FileLink::movie) {
          const std::optional<Movie> movie = store.read().getMovie(link.id);
          CreditsAndGenres result;
          result.actors = names(store.read().getCastMembersForMovie(link.id, "cast"));
          result.genres = store.read().getGenresForMovie(link.id);
          // A missing film record costs only the year, since cast and genres are read by the
          // link's id.
          if (movie) result.year = movie->year;
          return result;
        }
        if (link.kind == FileLink::episode) {
          const std::optional<Episode> episode = store.read().getEpisode(link.id);
          // Unlike a film, a missing episode ends the look-up: its showId is the key for cast and
          // genres.
          if (!episode) return {};
          const std::optional<Show> show = store.read().getShow(episode->showId);
          CreditsAndGenres result;
          result.actors = names(store.read().getCastMembersForShow(episode->showId, "cast"));
          result.genres = store.read().getGenresForShow(episode->showId);
          // A show's year is taken from its title text, a film's from its own field.
          if (show) result.year = ServerMessageHandlers::extractYear(show->title);
          return result;
        }
        return {};
      });
}

// Follows file, song and album in turn, and a gap at any step gives no address. Because findLink
// is not used, a file linked to both a film and a song still gets its album's art here.
boost::asio::awaitable<std::optional<std::string>> BrowseConcern::lookupAlbumArtUrl(std::string virtualPath) {
  return lookUp<std::optional<std::string>>(
      std::move(virtualPath), "Failed to look up album art for ",
      [](SQLiteDataStore& store, const std::string& path) -> std::optional<std::string> {
        // Only a song's file has album art; film and episode links are not asked.
        const std::optional<MediaFile> file = store.read().getFile(path);
        if (!file || !file->id) return std::nullopt;
        const std::optional<std::int64_t> songId = store.read().getSongIdForFile(*file->id);
        if (!songId) return std::nullopt;
        const std::optional<Song> song = store.read().getSong(*songId);
        if (!song) return std::nullopt;
        const std::optional<Album> album = store.read().getAlbum(song->albumId);
        return album ? album->artUrl : std::nullopt;
      });
}

}  // namespace marquelle
