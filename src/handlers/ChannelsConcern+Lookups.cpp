/*
 * Reads overview, ratings and show id for a channel programme, addressed by media type and record
 * id instead of by path. A film needs one record; an episode leads through its showId to the show,
 * which supplies the rating and stands in for a missing overview. The reads run directly on the
 * calling thread, so a caller waits for the store.
 */
#include <fmt/format.h>

#include "handlers/ChannelsConcern.h"
#include "store/SQLiteDataStore.h"

// What a programme carries beyond its schedule entry, read from the library. A missing record
// gives the empty result silently; a store failure is logged and gives the empty result too.

namespace marquelle {

namespace {

// Clients show "Not Rated" for the not-rated case, the stored code for every other.
std::string ratingDisplayText(MovieRating rating) {
  return rating == MovieRating::nr ? std::string("Not Rated") : std::string(ratingText(rating));
}
std::string ratingDisplayText(TVRating rating) {
  return rating == TVRating::nr ? std::string("Not Rated") : std::string(ratingText(rating));
}

}  // namespace

std::optional<std::string> ChannelsConcern::lookupProgramOverview(ChannelMediaId::MediaType type,
                                                                  std::int64_t mediaId) const {
  // Songs are turned away before the store is read. Past this check whatever is not a movie is
  // read as an episode, so a new media type needs its own branch here and in lookupProgramRatings.
  if (!dataStore_ || type == ChannelMediaId::MediaType::song) return std::nullopt;
  try {
    if (type == ChannelMediaId::MediaType::movie) {
      const std::optional<Movie> movie = dataStore_->read().getMovie(mediaId);
      return movie ? movie->overview : std::nullopt;
    }
    const std::optional<Episode> episode = dataStore_->read().getEpisode(mediaId);
    if (!episode) return std::nullopt;
    // An overview that is present but empty also falls through to the show's.
    if (episode->overview && !episode->overview->empty()) return episode->overview;
    const std::optional<Show> show = dataStore_->read().getShow(episode->showId);
    return show ? show->overview : std::nullopt;
  } catch (const std::exception& e) {
    logger_.warning(
        fmt::format("Failed to look up overview for {} id={}: {}", mediaTypeText(type), mediaId, e.what()));
    return std::nullopt;
  }
}

ChannelsConcern::Ratings ChannelsConcern::lookupProgramRatings(ChannelMediaId::MediaType type,
                                                               std::int64_t mediaId) const {
  if (!dataStore_ || type == ChannelMediaId::MediaType::song) return {};
  try {
    Ratings ratings;
    if (type == ChannelMediaId::MediaType::movie) {
      const std::optional<Movie> movie = dataStore_->read().getMovie(mediaId);
      if (!movie) return {};
      if (movie->rating) ratings.rating = ratingDisplayText(*movie->rating);
      ratings.rottenTomatoesScore = movie->rottenTomatoesScore;
      return ratings;
    }
    const std::optional<Episode> episode = dataStore_->read().getEpisode(mediaId);
    if (!episode) return {};
    const std::optional<Show> show = dataStore_->read().getShow(episode->showId);
    // The rating comes from the show and the critics' score stays unset; a missing show leaves
    // both empty.
    if (show && show->rating) ratings.rating = ratingDisplayText(*show->rating);
    return ratings;
  } catch (const std::exception& e) {
    logger_.warning(
        fmt::format("Failed to look up ratings for {} id={}: {}", mediaTypeText(type), mediaId, e.what()));
    return {};
  }
}

// Takes no media type, so the caller must pass an episode's id: a film's id would be looked up
// among the episodes.
std::optional<std::int64_t> ChannelsConcern::lookupShowId(std::int64_t episodeId) const {
  if (!dataStore_) return std::nullopt;
  try {
    const std::optional<Episode> episode = dataStore_->read().getEpisode(episodeId);
    return episode ? std::optional<std::int64_t>(episode->showId) : std::nullopt;
  } catch (const std::exception& e) {
    logger_.warning(fmt::format("Failed to look up show_id for episode {}: {}", episodeId, e.what()));
    return std::nullopt;
  }
}

}  // namespace marquelle
