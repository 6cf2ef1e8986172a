/*
 * Checks the JSON form of movie, show and episode records and the texts built for errors and
 * debugging. Records are written and read back to prove that no field is lost, while a table of
 * hand-written JSON tests what the reader accepts or refuses. Reading is strict about required
 * fields and types but lenient about unknown keys and null optionals. The last two tests fix the
 * message texts of provider errors and the debug description of a record that may be absent.
 */
#include <gtest/gtest.h>

#include "providers/JsonDecoding.h"
#include "providers/MetadataModels.h"
#include "providers/MetadataProviderError.h"

namespace marquelle {
namespace {

using nlohmann::json;

TEST(MetadataModels, MinimalMovieWritesOnlyRequiredKeysAndReadsBack) {
  MovieMetadata movie;
  movie.title = "Heat";
  const json written = movie;
  // Compares parsed values, so key order plays no part. The empty lists must be written, because
  // the reader treats them as required, while unset optionals must leave no key.
  EXPECT_EQ(written, json::parse(R"({"title":"Heat","genres":[],"castMembers":[],"keywords":[]})"));
  EXPECT_EQ(written.get<MovieMetadata>(), movie);
}

// Records are compared whole after the round trip, so a field that is written but not read, or the
// reverse, shows up as a difference.
TEST(MetadataModels, FullRecordsRoundTrip) {
  MovieMetadata movie;
  movie.title = "The Matrix";
  movie.year = 1999;
  movie.tmdbId = "603";
  movie.omdbId = "tt0133093";
  movie.genres = {"Action", "Science Fiction"};
  movie.castMembers = {CastMemberInfo{"Keanu Reeves", "Neo", "https://i/p.jpg", "6384", "tmdb", 0}};
  movie.keywords = {KeywordInfo{4565, "dystopia"}};
  movie.posterUrl = "https://i/poster.jpg";
  movie.backdropUrl = "https://i/back.jpg";
  movie.rottenTomatoesScore = 83;
  movie.overview = "A hacker learns the truth.";
  movie.rating = MovieRating::r;
  movie.voteAverage = 8.2;
  movie.runtimeMinutes = 136;
  EXPECT_EQ(json(movie).get<MovieMetadata>(), movie);
  // Ratings are stored as their display text rather than as an enum number; the round trip alone
  // would not notice a change of that form.
  EXPECT_EQ(json(movie)["rating"], "R");

  ShowMetadata show;
  show.title = "Lost";
  show.tmdbId = "4607";
  show.rating = TVRating::tv14;
  show.voteAverage = 7.9;
  // Four unset optionals in a cast entry must come back unset, not as empty strings. The order of
  // 3 shows that the number is kept as given and not recomputed from the position, which is 0
  // here.
  show.castMembers = {CastMemberInfo{"Evangeline Lilly", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3}};
  EXPECT_EQ(json(show).get<ShowMetadata>(), show);
  EXPECT_EQ(json(show)["rating"], "TV-14");

  // The second episode lacks both title and overview, so a list may mix complete and sparse
  // entries.
  const std::vector<EpisodeMetadata> episodes{{"Pilot", 1, 1, "Crash."}, {std::nullopt, 2, 1, std::nullopt}};
  EXPECT_EQ(json(episodes).get<std::vector<EpisodeMetadata>>(), episodes);
}

TEST(MetadataModels, ReadingIsStrictAboutRequiredFieldsAndTypes) {
  struct Case {
    const char* name;
    const char* text;
    bool movie;  // else an episode
    bool decodes;
  };
  // Null is accepted for the optional year but refused for the required title. Numbers convert in
  // one direction: the integer 7 fits the fractional voteAverage, while 1.5 for runtimeMinutes is
  // refused rather than cut to 1. Text is never turned into a number, as "1999" and the keyword id
  // "1" show.
  const Case cases[] = {
      {"missing genres", R"({"title":"A","castMembers":[],"keywords":[]})", true, false},
      {"null year is absent", R"({"title":"A","year":null,"genres":[],"castMembers":[],"keywords":[]})", true, true},
      {"null title", R"({"title":null,"genres":[],"castMembers":[],"keywords":[]})", true, false},
      {"year as text", R"({"title":"A","year":"1999","genres":[],"castMembers":[],"keywords":[]})", true, false},
      {"keyword id as text",
       R"({"title":"A","genres":[],"castMembers":[],"keywords":[{"tmdbId":"1","name":"k"}]})", true, false},
      {"unknown rating", R"({"title":"A","genres":[],"castMembers":[],"keywords":[],"rating":"X"})", true, false},
      {"unknown keys ignored", R"({"title":"A","genres":[],"castMembers":[],"keywords":[],"extra":1})", true, true},
      {"runtime not whole", R"({"title":"A","genres":[],"castMembers":[],"keywords":[],"runtimeMinutes":1.5})", true,
       false},
      {"vote average integer", R"({"title":"A","genres":[],"castMembers":[],"keywords":[],"voteAverage":7})", true,
       true},
      {"episode without title", R"({"episodeNumber":1,"seasonNumber":2})", false, true},
      {"episode without number", R"({"title":"x","seasonNumber":2})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = json::parse(c.text);
    // The target type is a template argument, so the movie flag needs separate branches instead of
    // one shared call.
    if (c.decodes) {
      if (c.movie) {
        EXPECT_NO_THROW(value.get<MovieMetadata>());
      } else {
        EXPECT_NO_THROW(value.get<EpisodeMetadata>());
      }
    } else if (c.movie) {
      // Callers get DecodingError for missing keys, wrong types and unknown rating names alike, so
      // they need just one handler for a bad record.
      EXPECT_THROW(value.get<MovieMetadata>(), DecodingError);
    } else {
      EXPECT_THROW(value.get<EpisodeMetadata>(), DecodingError);
    }
  }
  // The table only proves that a null year does not throw. This checks that it becomes an empty
  // optional and not the number 0.
  EXPECT_FALSE(json::parse(R"({"title":"A","year":null,"genres":[],"castMembers":[],"keywords":[]})")
                   .get<MovieMetadata>()
                   .year.has_value());
}

TEST(MetadataModels, ProviderErrorTexts) {
  // The text of what() is a prefix for the code followed by the given message.
  EXPECT_STREQ(MetadataProviderError(MetadataProviderErrorCode::notFound, "Movie not found").what(),
               "Not found: Movie not found");
  EXPECT_STREQ(MetadataProviderError(MetadataProviderErrorCode::invalidAPIKey, "").what(), "Invalid API key");
  EXPECT_STREQ(MetadataProviderError(MetadataProviderErrorCode::rateLimitExceeded, "").what(), "Rate limit exceeded");
  // An empty message still leaves the prefix with its colon and trailing space, unlike the two
  // fixed texts above.
  EXPECT_STREQ(MetadataProviderError(MetadataProviderErrorCode::networkError, "").what(), "Network error: ");
  EXPECT_STREQ(MetadataProviderError(MetadataProviderErrorCode::serviceUnavailable, "HTTP 500").what(),
               "Service unavailable: HTTP 500");
  EXPECT_STREQ(MetadataProviderError(MetadataProviderErrorCode::parseError, "x").what(), "Parse error: x");
}

TEST(MetadataModels, DebugDescriptionShowsAbsentRecord) {
  EXPECT_EQ(debugDescription(std::optional<MovieMetadata>()), "nil");
  MovieMetadata movie;
  movie.title = "Heat";
  movie.year = 1995;
  const auto text = debugDescription(std::optional<MovieMetadata>(movie));
  // Searches for fragments only, so other parts of the description may change without breaking the
  // test. The title must appear in quotes.
  EXPECT_NE(text.find("\"Heat\""), std::string::npos);
  EXPECT_NE(text.find("year: 1995"), std::string::npos);
}

}  // namespace
}  // namespace marquelle
