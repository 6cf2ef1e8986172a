/*
 * Fills a library store with films, shows, episodes and songs for the tests that derive from it,
 * and builds channels to go with them. Each add method writes its record first, because the links
 * to genres, cast and files need the new id, and returns that id for later calls. A show must
 * therefore be added before its episodes. Channels are only built in memory here; nothing stores
 * them.
 */
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "channels/Channel.h"
#include "store/CastMemberInfo.h"

namespace marquelle::testing {

// A real library file with shorthands for the films, shows and songs channels are built from.
class ChannelLibraryTest : public LibraryTest {
 protected:
  // Each entry of `fileDurations` makes one linked file, numbered from 0: {60.0, std::nullopt} for
  // "A" gives /Movies/A-0.mkv and /Movies/A-1.mkv, the second with no duration. An empty list
  // leaves the film without a file.
  std::int64_t addFilm(const std::string& title, std::optional<MovieRating> rating,
                       std::vector<std::string> genres, std::vector<std::string> cast,
                       std::initializer_list<std::optional<double>> fileDurations) {
    Movie m = movie(title);
    m.rating = rating;
    const auto id = *store().write().createMovie(m).id;
    if (!genres.empty()) store().write().linkGenresToMovie(id, genres);
    if (!cast.empty()) store().write().linkPeopleToMovie(id, castOf(cast), "cast");
    int n = 0;
    for (const auto& duration : fileDurations) {
      const auto fileId =
          *store().write().createOrGetFile(file(fmt::format("/Movies/{}-{}.mkv", title, n++), duration)).id;
      store().write().linkMovieToFile(id, fileId);
    }
    return id;
  }

  std::int64_t addSeries(const std::string& title, std::optional<TVRating> rating, std::vector<std::string> genres,
                         std::vector<std::string> cast) {
    Show s = show(title);
    s.rating = rating;
    const auto id = *store().write().createShow(s).id;
    if (!genres.empty()) store().write().linkGenresToShow(id, genres);
    if (!cast.empty()) store().write().linkPeopleToShow(id, castOf(cast), "cast");
    return id;
  }

  // `duration` goes to the file record; the episode itself is made with a fixed 1.0.
  std::int64_t addEpisodeWithFile(std::int64_t showId, std::int64_t season, std::int64_t number, double duration) {
    const auto id = *store().write().createEpisode(episode(showId, season, number, 1.0)).id;
    const auto fileId =
        *store()
             .write()
             .createOrGetFile(file(fmt::format("/Shows/{}/S{}E{}.mkv", showId, season, number), duration))
             .id;
    store().write().linkEpisodeToFile(id, fileId);
    return id;
  }

  // Here `duration` goes to the song and not to its file. The path comes from the title alone, so
  // songs of one title share a path.
  std::int64_t addSongWithFile(std::int64_t albumId, std::int64_t artistId, const std::string& title, double duration) {
    const auto id = addSong(albumId, artistId, title, std::nullopt, std::nullopt, duration);
    addSongFile(id, "/Music/" + title + ".mp3");
    return id;
  }

  static Channel channelNamed(const std::string& name, ChannelType type) {
    Channel c;
    // The mask keeps 48 bits, the 12 hex digits of a UUID's last group; the format's width is only
    // a minimum and would let a longer hash through. One name gives one id within a run.
    c.id = "00000000-0000-4000-8000-" + fmt::format("{:012X}", std::hash<std::string>{}(name) & 0xFFFFFFFFFFFFull);
    c.name = name;
    c.channelType = type;
    c.epochStart = timestampFromSeconds(1765000000);
    return c;
  }

 private:
  static std::vector<CastMemberInfo> castOf(const std::vector<std::string>& names) {
    std::vector<CastMemberInfo> cast;
    std::int64_t order = 0;
    for (const auto& name : names) {
      CastMemberInfo member;
      member.name = name;
      member.order = order++;
      cast.push_back(member);
    }
    return cast;
  }
};

}  // namespace marquelle::testing
