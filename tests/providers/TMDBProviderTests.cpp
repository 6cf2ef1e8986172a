/*
 * Drives TMDBProvider over real HTTPS against a local scripted server and checks both directions:
 * the requests it sends and what it makes of the replies. A test scripts a reply for a path, calls
 * the provider, then compares the returned metadata, the thrown error or the requests the server
 * recorded. Failures come in two kinds that the tests keep apart: MetadataProviderError for
 * refused addresses and HTTP statuses, DecodingError for a 200 reply whose body does not fit. Two
 * static helpers, for years and image addresses, are tested without any request.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ProviderTestSupport.h"
#include "providers/JsonDecoding.h"
#include "providers/MetadataProviderError.h"
#include "providers/TMDBProvider.h"

namespace marquelle {
namespace {

using testing::ScriptedResponse;

// googletest builds a new fixture for each test, so scripted replies, recorded requests and the
// connection count start fresh each time.
class TMDBProviderTest : public ::testing::Test {
 protected:
  // Each call makes a new provider, but they share the HTTP client held in services. The default
  // token serves tests that do not look at the Authorization header.
  TMDBProvider client(std::string token = "tok") const { return TMDBProvider(std::move(token), services.http, services.endpoints); }

  // The path is given without its query string. Tests call this again for the same path to replace
  // the earlier reply.
  void reply(const std::string& path, std::string body, int status = 200) {
    services.server.on("GET", path, ScriptedResponse::json(std::move(body), status));
  }

  testing::FakeServices services;
};

// Returns the entries without the surrounding brackets, so that a caller can append further ones
// by hand. The order values are scrambled on purpose of the checks: for i = 0, 1, 2, 3, 4 they are
// 0, 7, 14, 21, 3, so a list sorted by order would differ from the reply order.
std::string castEntries(int count) {
  std::string entries;
  for (int i = 0; i < count; ++i) {
    if (i > 0) entries += ",";
    entries += fmt::format(R"({{"id":{},"name":"Actor {}","character":"Role {}","profile_path":"/p{}.jpg","order":{}}})",
                           100 + i, i, i, i, (i * 7) % 25);
  }
  return entries;
}

TEST_F(TMDBProviderTest, SendsTheExactRequests) {
  reply("/3/search/movie", R"({"results":[]})");
  reply("/3/search/tv", R"({"results":[]})");
  reply("/3/movie/603", R"({"id":603,"title":"The Matrix","genres":[]})");
  reply("/3/tv/4607", R"({"id":4607,"name":"Lost","genres":[]})");
  reply("/3/tv/4607/season/0", R"({"episodes":[]})");
  reply("/3/movie/603/release_dates", R"({"results":[]})");
  reply("/3/tv/4607/content_ratings", R"({"results":[]})");
  const auto tmdb = client("my token");

  // The targets are compared as raw text, so the escaping counts: a space is %20 and not a plus
  // sign, and the comma in credits,keywords is %2C. The year parameter appears just when a year is
  // passed.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { tmdb.searchMovies("Heat", std::nullopt); }, "/3/search/movie?query=Heat"},
      {[&] { tmdb.searchMovies("Tom & Jerry: The Movie", 1999); },
       "/3/search/movie?query=Tom%20%26%20Jerry%3A%20The%20Movie&year=1999"},
      {[&] { tmdb.getMovieDetails("603"); }, "/3/movie/603?append_to_response=credits%2Ckeywords"},
      {[&] { tmdb.searchShows("Lost"); }, "/3/search/tv?query=Lost"},
      {[&] { tmdb.getShowDetails("4607"); }, "/3/tv/4607?append_to_response=credits%2Ckeywords"},
      {[&] { tmdb.getSeasonDetails("4607", 0); }, "/3/tv/4607/season/0"},
      {[&] { tmdb.getMovieReleaseDates("603"); }, "/3/movie/603/release_dates"},
      {[&] { tmdb.getShowContentRatings("4607"); }, "/3/tv/4607/content_ratings"},
  };
  for (const auto& [call, target] : cases) {
    // Cleared before each call so that a size of 1 proves the call sent one request and no more.
    services.server.clearRequests();
    call();
    const auto requests = services.server.requests();
    ASSERT_EQ(requests.size(), 1u) << target;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, target);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer my token");
    EXPECT_FALSE(requests[0].header("User-Agent").has_value());
  }

  // Every request of the series went over one TLS connection, kept open between them.
  EXPECT_EQ(services.server.connectionCount(), 1u);

  // Makes at(0) below the request with the empty token rather than the last one of the series.
  services.server.clearRequests();
  client("").searchShows("Lost");
  // "Bearer " goes out as is; the receiving side drops the trailing space as HTTP allows.
  EXPECT_EQ(services.server.requests().at(0).header("Authorization"), "Bearer");
}

TEST_F(TMDBProviderTest, IdentifiersMustBeDigitsBeforeTheyEnterAPath) {
  const auto tmdb = client();
  // The last value is written in full-width digits, which are digits in Unicode but several bytes
  // each in UTF-8; they must be refused like letters. The empty string counts as invalid too,
  // since it would leave a gap in the path.
  for (const std::string id : {"", "abc", "603/../../x", "603?x=1", "60 3", "-1", "６０３"}) {
    SCOPED_TRACE(id);
    // Caught by hand because the text matters here: what() carries the "Network error: " prefix,
    // while message() in the next test is the bare "Invalid URL". FAIL() returns from the test, so
    // a call that does not throw ends it at once.
    try {
      tmdb.getMovieDetails(id);
      FAIL() << "sent";
    } catch (const MetadataProviderError& error) {
      EXPECT_STREQ(error.what(), "Network error: Invalid URL");
    }
    EXPECT_THROW(tmdb.getShowDetails(id), MetadataProviderError);
    EXPECT_THROW(tmdb.getSeasonDetails(id, 1), MetadataProviderError);
    EXPECT_THROW(tmdb.getMovieReleaseDates(id), MetadataProviderError);
    EXPECT_THROW(tmdb.getShowContentRatings(id), MetadataProviderError);
  }
  // The refusals happen before anything is sent, not as a result of a reply.
  EXPECT_TRUE(services.server.requests().empty());
}

TEST_F(TMDBProviderTest, NonHttpsServiceAddressFailsAsInvalidURL) {
  // A copy, so the fixture's own addresses stay on HTTPS.
  ProviderEndpoints plain = services.endpoints;
  plain.tmdbService = "http://127.0.0.1:1";
  const TMDBProvider tmdb("tok", services.http, plain);
  try {
    tmdb.searchMovies("Heat", std::nullopt);
    FAIL();
  } catch (const MetadataProviderError& error) {
    EXPECT_EQ(error.code(), MetadataProviderErrorCode::networkError);
    // The message tells a refused scheme apart from a failed connection to that port, which would
    // also be a kind of network trouble.
    EXPECT_EQ(error.message(), "Invalid URL");
  }
}

TEST_F(TMDBProviderTest, StatusMapping) {
  const auto tmdb = client();
  // One provider call together with the path it hits and the wording expected for a 404.
  struct Operation {
    const char* name;
    const char* path;
    std::function<void()> call;
    const char* notFoundMessage;  // nullptr: a 404 is an empty result
  };
  // The three calls without a message check their own result, which must be empty on a 404. On the
  // other statuses the call throws before that inner check is evaluated.
  const Operation operations[] = {
      {"movie search", "/3/search/movie", [&] { tmdb.searchMovies("x", std::nullopt); }, "Movie not found"},
      {"movie details", "/3/movie/1", [&] { tmdb.getMovieDetails("1"); }, "Movie not found"},
      {"show search", "/3/search/tv", [&] { tmdb.searchShows("x"); }, "Show not found"},
      {"show details", "/3/tv/1", [&] { tmdb.getShowDetails("1"); }, "Show not found"},
      {"season", "/3/tv/1/season/2", [&] { EXPECT_TRUE(tmdb.getSeasonDetails("1", 2).empty()); }, nullptr},
      {"release dates", "/3/movie/1/release_dates", [&] { EXPECT_FALSE(tmdb.getMovieReleaseDates("1")); }, nullptr},
      {"content ratings", "/3/tv/1/content_ratings", [&] { EXPECT_FALSE(tmdb.getShowContentRatings("1")); }, nullptr},
  };
  for (const auto& operation : operations) {
    // 201 and 204 are in the list because success means exactly 200 here: any other 2xx status is
    // reported as a failure as well.
    for (const int status : {401, 404, 429, 201, 204, 403, 500}) {
      SCOPED_TRACE(fmt::format("{} {}", operation.name, status));
      // A 204 carries no body; the others carry a decodable one that must be ignored.
      reply(operation.path, status == 204 ? "" : R"({"results":[],"episodes":[],"id":1,"title":"t","name":"n","genres":[]})",
            status);
      // For these calls a missing resource is an ordinary answer with no data, so nothing may be
      // thrown and the error checks below do not apply.
      if (status == 404 && operation.notFoundMessage == nullptr) {
        EXPECT_NO_THROW(operation.call());
        continue;
      }
      try {
        operation.call();
        FAIL() << "no failure";
      } catch (const MetadataProviderError& error) {
        switch (status) {
          case 401:
            EXPECT_EQ(error.code(), MetadataProviderErrorCode::invalidAPIKey);
            EXPECT_STREQ(error.what(), "Invalid API key");
            break;
          case 429:
            EXPECT_EQ(error.code(), MetadataProviderErrorCode::rateLimitExceeded);
            EXPECT_STREQ(error.what(), "Rate limit exceeded");
            break;
          case 404:
            EXPECT_EQ(error.code(), MetadataProviderErrorCode::notFound);
            EXPECT_EQ(error.message(), operation.notFoundMessage);
            break;
          // Reached by 201, 204, 403 and 500; the status itself ends up in the message, such as
          // "HTTP 403".
          default:
            EXPECT_EQ(error.code(), MetadataProviderErrorCode::serviceUnavailable);
            EXPECT_EQ(error.message(), fmt::format("HTTP {}", status));
        }
      }
    }
  }
}

TEST_F(TMDBProviderTest, SearchKeepsEveryResultInReplyOrder) {
  std::string results;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) results += ",";
    results += fmt::format(R"({{"id":{},"title":"Film {}","release_date":"{}-01-01"}})", i + 1, i, 1990 + i);
  }
  reply("/3/search/movie", R"({"results":[)" + results + "]}");
  // The search asks for 1999 while the replies run from 1990 to 2009, and all twenty must come
  // back: the year goes into the request but does not filter the results.
  const auto movies = client().searchMovies("Film", 1999);
  ASSERT_EQ(movies.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(movies[i].title, fmt::format("Film {}", i));
    EXPECT_EQ(movies[i].year, 1990 + i);
    EXPECT_EQ(movies[i].tmdbId, std::to_string(i + 1));
  }
}

TEST_F(TMDBProviderTest, SearchResultConversions) {
  reply("/3/search/movie",
        R"({"results":[{"id":603,"title":"The Matrix","release_date":"1999-03-30","poster_path":"/m.jpg",)"
        R"("backdrop_path":"/b.jpg","overview":"Neo."},{"id":2,"title":"Empty poster","poster_path":""},)"
        R"({"id":3,"title":"Odd date","release_date":"abcd-01-01"}]})");
  const auto movies = client().searchMovies("x", std::nullopt);
  ASSERT_EQ(movies.size(), 3u);
  MovieMetadata expected;
  expected.title = "The Matrix";
  expected.year = 1999;
  expected.tmdbId = "603";
  // The address is the image service, then /t/p/original, then the path from the reply with its
  // leading slash.
  expected.posterUrl = "https://images.test/t/p/original/m.jpg";
  expected.backdropUrl = "https://images.test/t/p/original/b.jpg";
  expected.overview = "Neo.";
  EXPECT_EQ(movies[0], expected);
  // An empty poster path is not treated as a missing one: it yields the bare prefix, whereas the
  // null poster of the show below yields no address.
  EXPECT_EQ(movies[1].posterUrl, "https://images.test/t/p/original");
  // No release date at all and a date that does not start with a number both leave the year unset,
  // without failing the search.
  EXPECT_FALSE(movies[1].year.has_value());
  EXPECT_FALSE(movies[2].year.has_value());

  reply("/3/search/tv", R"({"results":[{"id":4607,"name":"Lost","poster_path":null,"overview":"Island."}]})");
  const auto shows = client().searchShows("lost");
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].title, "Lost");
  EXPECT_EQ(shows[0].tmdbId, "4607");
  EXPECT_FALSE(shows[0].posterUrl.has_value());
  EXPECT_TRUE(shows[0].genres.empty());
  EXPECT_FALSE(shows[0].rating.has_value());
}

// The cases fit one rule: the first four characters, or fewer if the text is shorter, must parse
// as a whole signed number. "+199-" gives "+199" and so 199, "-120" stays negative, but "-12-"
// ends in a character that is no digit and gives nothing. The full-width zero in one case is no
// digit either.
TEST_F(TMDBProviderTest, YearFromReleaseDate) {
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> cases[] = {
      {"2010-07-15", 2010}, {"1999", 1999}, {"199", 199},  {"", std::nullopt}, {"n/a", std::nullopt},
      {std::nullopt, std::nullopt}, {"+199-", 199}, {"-12-", std::nullopt}, {"-120", -120}, {"2０10", std::nullopt}, {"1987-12-05", 1987},
  };
  for (const auto& [date, year] : cases) EXPECT_EQ(TMDBProvider::yearFromReleaseDate(date), year) << date.value_or("nil");
}

// The reply carries 25 cast entries, a repeated genre and a second keyword list under the wrong
// name, to show what is cut, kept and ignored.
TEST_F(TMDBProviderTest, MovieDetailsConversion) {
  reply("/3/movie/603",
        R"({"id":603,"title":"The Matrix","imdb_id":"tt0133093","release_date":"1999-03-30","poster_path":"/m.jpg",)"
        R"("genres":[{"id":28,"name":"Action"},{"id":878,"name":"Science Fiction"},{"id":28,"name":"Action"}],)"
        R"("credits":{"cast":[)" + castEntries(25) + R"(]},"keywords":{"keywords":[{"id":1,"name":"hacker"},)"
        R"({"id":2,"name":"simulation"}],"results":[{"id":9,"name":"ignored"}]},"vote_average":7,"runtime":136})");
  const auto movie = client().getMovieDetails("603");
  EXPECT_EQ(movie.title, "The Matrix");
  EXPECT_EQ(movie.year, 1999);
  EXPECT_EQ(movie.tmdbId, "603");
  EXPECT_EQ(movie.omdbId, "tt0133093");
  // The repeated genre survives: the names are taken over without removing duplicates.
  EXPECT_EQ(movie.genres, (std::vector<std::string>{"Action", "Science Fiction", "Action"}));
  // The first ten entries in reply order are kept, not the ten with the lowest order value. Entry
  // 4 stays in place 4 although its order is 28 % 25 = 3.
  ASSERT_EQ(movie.castMembers.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(movie.castMembers[i],
              (CastMemberInfo{fmt::format("Actor {}", i), fmt::format("Role {}", i),
                              fmt::format("https://images.test/t/p/w342/p{}.jpg", i), std::to_string(100 + i), "tmdb",
                              (i * 7) % 25}));
  }
  // A movie's keywords are read from the inner "keywords" list; the "results" list beside it is
  // left alone.
  EXPECT_EQ(movie.keywords, (std::vector<KeywordInfo>{{1, "hacker"}, {2, "simulation"}}));
  EXPECT_EQ(movie.voteAverage, 7.0);
  EXPECT_EQ(movie.runtimeMinutes, 136);
  EXPECT_FALSE(movie.rating.has_value());
  EXPECT_FALSE(movie.rottenTomatoesScore.has_value());
}

// Shows differ from movies in two ways checked here: their keywords sit under "results", and a
// top-level imdb_id does not fill omdbId.
TEST_F(TMDBProviderTest, ShowDetailsConversion) {
  reply("/3/tv/4607",
        R"({"id":4607,"name":"Lost","imdb_id":"tt0411008","genres":[],"credits":{"cast":[)" + castEntries(4) +
            R"(,{"id":7,"name":"No Photo","profile_path":null}]},)"
            R"("keywords":{"results":[{"id":5,"name":"island"}],"keywords":[{"id":9,"name":"ignored"}]}})");
  const auto show = client().getShowDetails("4607");
  EXPECT_EQ(show.title, "Lost");
  EXPECT_FALSE(show.omdbId.has_value());
  EXPECT_TRUE(show.genres.empty());
  ASSERT_EQ(show.castMembers.size(), 5u);
  // The appended fifth entry has a null photo and lacks character and order, yet it is kept with
  // those parts unset.
  EXPECT_FALSE(show.castMembers[4].photoUrl.has_value());
  EXPECT_FALSE(show.castMembers[4].character.has_value());
  EXPECT_EQ(show.castMembers[4].externalSource, "tmdb");
  EXPECT_EQ(show.keywords, (std::vector<KeywordInfo>{{5, "island"}}));

  // Each reply now uses the other kind's keyword list. That gives an empty list rather than a
  // decoding failure, and so does a movie without credits for its cast.
  reply("/3/tv/4607", R"({"id":4607,"name":"Lost","genres":[],"keywords":{"keywords":[{"id":9,"name":"k"}]}})");
  EXPECT_TRUE(client().getShowDetails("4607").keywords.empty());
  reply("/3/movie/1", R"({"id":1,"title":"T","genres":[],"keywords":{"results":[{"id":9,"name":"k"}]}})");
  const auto movie = client().getMovieDetails("1");
  EXPECT_TRUE(movie.keywords.empty());
  EXPECT_TRUE(movie.castMembers.empty());
}

TEST_F(TMDBProviderTest, SeasonEpisodesInReplyOrder) {
  reply("/3/tv/1/season/2",
        R"({"episodes":[{"episode_number":2,"season_number":2,"name":"B","overview":"o"},)"
        R"({"episode_number":1,"season_number":3}]})");
  const auto episodes = client().getSeasonDetails("1", 2);
  // Episode 2 stays ahead of episode 1, and the second episode reports season 3 from the reply
  // although season 2 was asked for. A missing name or overview is left unset.
  EXPECT_EQ(episodes, (std::vector<EpisodeMetadata>{{"B", 2, 2, "o"}, {std::nullopt, 1, 3, std::nullopt}}));
}

TEST_F(TMDBProviderTest, UndecodableRepliesFailWithTheDecoderError) {
  // One bad element fails the whole reply: in the second case the result without a title also
  // costs its two sound neighbours. A required list that is absent fails too, as does credits
  // without a cast, and a runtime of 136.5 is not rounded.
  const std::pair<const char*, const char*> cases[] = {
      {"/3/search/movie", R"({"page":1})"},
      {"/3/search/movie", R"({"results":[{"id":1,"title":"a"},{"id":2},{"id":3,"title":"c"}]})"},
      {"/3/movie/1", R"({"id":1,"title":"T"})"},
      {"/3/movie/1", R"({"id":1,"title":"T","genres":[],"runtime":136.5})"},
      {"/3/movie/1", R"({"id":1,"title":"T","genres":[],"credits":{}})"},
      {"/3/movie/1", "not json"},
      {"/3/tv/1/season/1", R"({"episodes":[{"season_number":1}]})"},
      {"/3/movie/1/release_dates", R"({"results":[{"iso_3166_1":"US","release_dates":[{"type":3}]}]})"},
  };
  const auto tmdb = client();
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(body);
    reply(path, body);
    // As a std::string the path is compared by content; comparing the const char* values would
    // compare pointers.
    const std::string p = path;
    if (p == "/3/search/movie") {
      EXPECT_THROW(tmdb.searchMovies("x", std::nullopt), DecodingError);
    } else if (p == "/3/movie/1") {
      EXPECT_THROW(tmdb.getMovieDetails("1"), DecodingError);
    } else if (p == "/3/tv/1/season/1") {
      EXPECT_THROW(tmdb.getSeasonDetails("1", 1), DecodingError);
    } else {
      EXPECT_THROW(tmdb.getMovieReleaseDates("1"), DecodingError);
    }
  }
}

TEST_F(TMDBProviderTest, CertificationSelection) {
  // The first entry of the exactly matching "US" country decides. In the first case it is empty,
  // so the result is empty although an R follows it. Spaces and letter case are ignored in the
  // certification but not in the country, and an unknown text such as "M" becomes nr.
  const std::pair<const char*, std::optional<MovieRating>> cases[] = {
      {R"([{"iso_3166_1":"GB","release_dates":[{"certification":"15","type":3}]},)"
       R"({"iso_3166_1":"US","release_dates":[{"certification":"","type":3},{"certification":"R","type":4}]}])",
       std::nullopt},
      {R"([{"iso_3166_1":"US","release_dates":[{"certification":" pg-13","type":3}]}])", MovieRating::pg13},
      {R"([{"iso_3166_1":"US","release_dates":[{"certification":"M","type":3}]}])", MovieRating::nr},
      {R"([{"iso_3166_1":"US","release_dates":[]}])", std::nullopt},
      {R"([{"iso_3166_1":"FR","release_dates":[{"certification":"R","type":3}]}])", std::nullopt},
      {R"([{"iso_3166_1":"us","release_dates":[{"certification":"R","type":3}]},)"
       R"({"iso_3166_1":"US","release_dates":[{"certification":"G","type":3}]}])",
       MovieRating::g},
  };
  for (const auto& [results, rating] : cases) {
    SCOPED_TRACE(results);
    // The explicit std::string is needed because results is a const char*, and two character
    // pointers cannot be added.
    reply("/3/movie/7/release_dates", std::string(R"({"id":7,"results":)") + results + "}");
    EXPECT_EQ(client().getMovieReleaseDates("7"), rating);
  }
}

TEST_F(TMDBProviderTest, ContentRatingSelection) {
  // An empty US rating means no rating, while "NOT RATED" is a rating of its own, nr. The
  // lower-case "us" does not count as the country here either.
  const std::pair<const char*, std::optional<TVRating>> cases[] = {
      {R"([{"iso_3166_1":"DE","rating":"16"},{"iso_3166_1":"US","rating":"TV-MA"}])", TVRating::tvMA},
      {R"([{"iso_3166_1":"us","rating":"TV-MA"}])", std::nullopt},
      {R"([{"iso_3166_1":"US","rating":""}])", std::nullopt},
      {R"([{"iso_3166_1":"US","rating":" tv-14 "}])", TVRating::tv14},
      {R"([{"iso_3166_1":"US","rating":"NOT RATED"}])", TVRating::nr},
  };
  for (const auto& [results, rating] : cases) {
    SCOPED_TRACE(results);
    reply("/3/tv/7/content_ratings", std::string(R"({"results":)") + results + "}");
    EXPECT_EQ(client().getShowContentRatings("7"), rating);
  }
}

TEST_F(TMDBProviderTest, ImageAddressesMustStayHttps) {
  EXPECT_EQ(TMDBProvider::imageAddress("https://i.test/t/p/original", std::string("/a.jpg")),
            "https://i.test/t/p/original/a.jpg");
  // An address that cannot be used gives an empty optional instead of an exception: a space or
  // line break in the path, a base that is not HTTPS, or no path.
  EXPECT_FALSE(TMDBProvider::imageAddress("https://i.test/t/p/original", std::string("/a b.jpg")));
  EXPECT_FALSE(TMDBProvider::imageAddress("https://i.test/t/p/original", std::string("/a\n.jpg")));
  EXPECT_FALSE(TMDBProvider::imageAddress("http://i.test/t/p/original", std::string("/a.jpg")));
  EXPECT_FALSE(TMDBProvider::imageAddress("https://i.test/t/p/original", std::nullopt));
}

}  // namespace
}  // namespace marquelle
