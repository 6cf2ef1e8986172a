/*
 * Runs the OMDB client against a scripted local server and checks both the requests it sends and
 * how it converts the replies. A test usually sets one reply, calls the client and inspects the
 * returned record, the thrown error or the recorded requests. A reply passes through several
 * stages: status code, decoding, the "Response" flag, then conversion of the fields. The tests
 * keep the earlier stages valid in order to reach the later ones. The last test calls the list,
 * year and poster helpers directly, without the server.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ProviderTestSupport.h"
#include "providers/JsonDecoding.h"
#include "providers/MetadataProviderError.h"
#include "providers/OMDBProvider.h"

namespace marquelle {
namespace {

using testing::ScriptedResponse;

class OMDBProviderTest : public ::testing::Test {
 protected:
  // Builds a client on the fixture's HTTP object and addresses, so its requests reach the scripted
  // server. Replies set later still apply to a client built earlier.
  OMDBProvider client(std::string key = "k3y") const { return OMDBProvider(std::move(key), services.http, services.endpoints); }

  // Sets the answer for GET on the root path, whatever the query. A later call takes the place of
  // the earlier answer, and one answer can serve several requests.
  void reply(std::string body, int status = 200) {
    services.server.on("GET", "/", ScriptedResponse::json(std::move(body), status));
  }

  testing::FakeServices services;
};

// A complete detail reply, shared by the query, failure and conversion tests. The failure test
// relies on it being valid, so that the status code alone can cause the error.
constexpr const char* kDetails =
    R"({"Title":"The Matrix","Year":"1999","imdbID":"tt0133093","Type":"movie","Poster":"https://m.test/p.jpg",)"
    R"("Genre":"Action, Sci-Fi","Actors":"Keanu Reeves, Laurence Fishburne, Carrie-Anne Moss","Plot":"Neo.",)"
    R"("Ratings":[{"Source":"Internet Movie Database","Value":"8.7/10"},{"Source":"Rotten Tomatoes","Value":"83%"}],)"
    R"("Rated":"R","Response":"True"})";

TEST_F(OMDBProviderTest, SendsTheExactQueries) {
  // A search that finds nothing yields an empty list instead of throwing, so the calls below can
  // run with this short reply.
  reply(R"({"Response":"False","Error":"Movie not found!"})");
  const auto omdb = client("key with&space");
  // A space must be sent as %20 and an ampersand as %26; a bare ampersand would end the parameter
  // early. The y parameter appears only when a year is given.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { omdb.searchMovies("Heat", std::nullopt); }, "/?apikey=key%20with%26space&s=Heat&type=movie"},
      {[&] { omdb.searchMovies("Tom & Jerry", 1992); }, "/?apikey=key%20with%26space&s=Tom%20%26%20Jerry&type=movie&y=1992"},
      {[&] { omdb.searchShows("Lost"); }, "/?apikey=key%20with%26space&s=Lost&type=series"},
  };
  for (const auto& [call, target] : cases) {
    // Forgets earlier requests, so the count of 1 below belongs to this call.
    services.server.clearRequests();
    call();
    const auto requests = services.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, target);
    // The key travels in the query string and not in a header.
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
  }
  // Detail calls throw on a "False" reply, so a valid record has to be in place before they are
  // made. The show call accepts the same record.
  reply(kDetails);
  services.server.clearRequests();
  omdb.getMovieDetails("tt0133093");
  omdb.getShowDetails("tt0411008");
  const auto requests = services.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/?apikey=key%20with%26space&i=tt0133093&plot=full");
  EXPECT_EQ(requests[1].target, "/?apikey=key%20with%26space&i=tt0411008&plot=full");
}

TEST_F(OMDBProviderTest, ImdbIdentifiersAreCheckedBeforeSending) {
  const auto omdb = client();
  // An accepted id is "tt" followed by digits. The rejected ones cover empty text, a prefix
  // without digits, digits without a prefix, a letter among the digits, another prefix and extra
  // query text after a valid id.
  for (const std::string id : {"", "tt", "0133093", "tt01330x3", "nm0000206", "tt0133093&apikey=other"}) {
    SCOPED_TRACE(id);
    try {
      omdb.getMovieDetails(id);
      // FAIL returns from the test and throws nothing, so the catch below cannot hide a call that
      // wrongly succeeded.
      FAIL();
    } catch (const MetadataProviderError& error) {
      EXPECT_STREQ(error.what(), "Network error: Invalid URL");
    }
    EXPECT_THROW(omdb.getShowDetails(id), MetadataProviderError);
  }
  // Proves that the ids were refused locally: not one of the calls above reached the server.
  EXPECT_TRUE(services.server.requests().empty());
}

TEST_F(OMDBProviderTest, FailuresOfTheReply) {
  const auto omdb = client();
  // Any status but 200, whatever the body.
  for (const int status : {401, 404, 500}) {
    reply(kDetails, status);
    try {
      omdb.getMovieDetails("tt1");
      FAIL();
    } catch (const MetadataProviderError& error) {
      // Even 401 is reported as serviceUnavailable; the invalid key error comes from the text of a
      // 200 reply.
      EXPECT_EQ(error.code(), MetadataProviderErrorCode::serviceUnavailable);
      EXPECT_EQ(error.message(), fmt::format("HTTP {}", status));
    }
  }
  // "Response" exactly "False".
  reply(R"({"Response":"False","Error":"Invalid API key!"})");
  // The inner catch checks the code and rethrows, so the outer check still sees the exception and
  // also fails if nothing was thrown.
  EXPECT_THROW(
      {
        try {
          omdb.searchMovies("x", std::nullopt);
        } catch (const MetadataProviderError& error) {
          EXPECT_EQ(error.code(), MetadataProviderErrorCode::invalidAPIKey);
          throw;
        }
      },
      MetadataProviderError);
  // The required keys are present but empty, which lets the body pass the decoder and reach the
  // check of "Response".
  reply(R"({"Title":"","Year":"","imdbID":"","Type":"","Poster":"","Response":"False","Error":"Incorrect IMDb ID."})");
  try {
    omdb.getMovieDetails("tt1");
    FAIL();
  } catch (const MetadataProviderError& error) {
    EXPECT_STREQ(error.what(), "Not found: Movie not found");
  }
  // The reply set above is still active; the show call differs only in the word used in its
  // message.
  try {
    omdb.getShowDetails("tt1");
    FAIL();
  } catch (const MetadataProviderError& error) {
    EXPECT_STREQ(error.what(), "Not found: Show not found");
  }
  reply(R"({"Title":"","Year":"","imdbID":"","Type":"","Poster":"","Response":"False","Error":"Invalid API key!"})");
  EXPECT_THROW(omdb.getShowDetails("tt1"), MetadataProviderError);

  // Decoding failures come first, as the decoder's own failure.
  const char* undecodable[] = {
      R"({"Response":"False","Error":"Movie not found!"})",  // details without the required keys
      "<html>",
      R"({"Title":"T","Year":1999,"imdbID":"tt1","Type":"movie","Poster":"N/A","Response":"True"})",
  };
  // The first body reports "False" yet lacks the required keys, so it fails in the decoder before
  // the flag is looked at. In the last one the year is a number where the decoder wants text.
  for (const auto* body : undecodable) {
    reply(body);
    EXPECT_THROW(omdb.getMovieDetails("tt1"), DecodingError) << body;
  }
  // One search hit without its Poster key fails the whole search instead of being left out.
  reply(R"({"Search":[{"Title":"A","Year":"1","imdbID":"tt1","Type":"movie"}],"Response":"True"})");
  EXPECT_THROW(omdb.searchMovies("x", std::nullopt), DecodingError);
}

TEST_F(OMDBProviderTest, SearchFiltersByTypeAndConverts) {
  const auto omdb = client();
  // Five hits of mixed type. The type must match exactly, so "Movie" with a capital and "episode"
  // are dropped, which leaves two movies and one series.
  reply(R"({"Search":[)"
        R"({"Title":"Heat","Year":"1995","imdbID":"tt0113277","Type":"movie","Poster":"https://m.test/h.jpg"},)"
        R"({"Title":"Heat Series","Year":"2001–2003","imdbID":"tt2","Type":"series","Poster":"N/A"},)"
        R"({"Title":"Heat Ep","Year":"2002","imdbID":"tt3","Type":"episode","Poster":"N/A"},)"
        R"({"Title":"Heat Upper","Year":"N/A","imdbID":"tt4","Type":"Movie","Poster":""},)"
        R"({"Title":"Heat 2","Year":"","imdbID":"tt5","Type":"movie","Poster":"http://m.test/plain.jpg"}],)"
        R"("totalResults":"5","Response":"True"})");
  const auto movies = omdb.searchMovies("heat", std::nullopt);
  ASSERT_EQ(movies.size(), 2u);
  MovieMetadata heat;
  heat.title = "Heat";
  heat.year = 1995;
  heat.omdbId = "tt0113277";
  heat.posterUrl = "https://m.test/h.jpg";
  // Comparing the whole record also proves that fields a search hit does not carry stay unset.
  EXPECT_EQ(movies[0], heat);
  // An empty year text gives no year, and the hit itself is kept.
  EXPECT_FALSE(movies[1].year.has_value());
  EXPECT_FALSE(movies[1].posterUrl.has_value());  // plain http is not kept

  // The same reply is searched again, this time for the series entry, whose "N/A" poster must come
  // back as absent.
  const auto shows = omdb.searchShows("heat");
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].title, "Heat Series");
  EXPECT_EQ(shows[0].omdbId, "tt2");
  EXPECT_FALSE(shows[0].posterUrl.has_value());

  // A successful reply without a "Search" list counts as no results.
  reply(R"({"Response":"True"})");
  EXPECT_TRUE(omdb.searchMovies("x", std::nullopt).empty());
  // Only a complaint about the key makes a search throw; this other error text gives an empty
  // list.
  reply(R"({"Response":"False","Error":"Too many results."})");
  EXPECT_TRUE(omdb.searchShows("x").empty());
}

TEST_F(OMDBProviderTest, DetailsConversion) {
  const auto omdb = client();
  reply(kDetails);
  const auto movie = omdb.getMovieDetails("tt0133093");
  EXPECT_EQ(movie.title, "The Matrix");
  EXPECT_EQ(movie.year, 1999);
  EXPECT_EQ(movie.omdbId, "tt0133093");
  EXPECT_FALSE(movie.tmdbId.has_value());
  EXPECT_EQ(movie.genres, (std::vector<std::string>{"Action", "Sci-Fi"}));
  ASSERT_EQ(movie.castMembers.size(), 3u);
  // The order is the position in the comma-separated actor list, starting at 0. The reply holds
  // names alone, so the remaining cast fields must stay unset.
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(movie.castMembers[i].order, i);
    EXPECT_FALSE(movie.castMembers[i].character || movie.castMembers[i].photoUrl || movie.castMembers[i].externalId ||
                 movie.castMembers[i].externalSource);
  }
  EXPECT_EQ(movie.castMembers[1].name, "Laurence Fishburne");
  // Taken from the rating entry "83%" with the percent sign removed; the other source in the list
  // is ignored.
  EXPECT_EQ(movie.rottenTomatoesScore, 83);
  EXPECT_EQ(movie.overview, "Neo.");
  EXPECT_EQ(movie.rating, MovieRating::r);
  EXPECT_EQ(movie.posterUrl, "https://m.test/p.jpg");
  EXPECT_FALSE(movie.backdropUrl || movie.voteAverage || movie.runtimeMinutes);
  EXPECT_TRUE(movie.keywords.empty());

  // Genre, Actors and Ratings are missing here, which is allowed and gives empty lists. "N/A" in
  // Plot counts as absent. " tv-14" must be recognised despite the leading space and the lower
  // case.
  reply(R"({"Title":"Lost","Year":"2004–2010","imdbID":"tt0411008","Type":"series","Poster":"N/A","Plot":"N/A",)"
        R"("Rated":" tv-14","Response":"True"})");
  const auto show = omdb.getShowDetails("tt0411008");
  EXPECT_EQ(show.title, "Lost");
  EXPECT_EQ(show.rating, TVRating::tv14);
  EXPECT_FALSE(show.overview.has_value());
  EXPECT_FALSE(show.posterUrl.has_value());
  EXPECT_TRUE(show.genres.empty());
  EXPECT_TRUE(show.castMembers.empty());
}

TEST_F(OMDBProviderTest, RatingAndScoreRules) {
  const auto omdb = client();
  // The base object is left open and closed after the added fields, so non-empty fields must begin
  // with a comma.
  const auto withFields = [](const std::string& fields) {
    return R"({"Title":"T","Year":"2000","imdbID":"tt1","Type":"movie","Poster":"N/A","Response":"True")" + fields + "}";
  };
  struct Case {
    std::string fields;
    std::optional<MovieRating> rating;
    std::optional<std::int64_t> score;
  };
  // Ratings ignore case and outer blanks, and unknown text such as "TV-MA" becomes nr. "N/A" and
  // "" mean no rating, but three blanks are not empty before trimming and so end up as nr. For
  // scores the source name must match exactly and the first match wins: "%%75%" loses its percent
  // signs and gives 75, not the later 10. A lone "%" leaves no digits and gives no score.
  const Case cases[] = {
      {R"(,"Rated":"pg-13 ")", MovieRating::pg13, std::nullopt},
      {R"(,"Rated":"TV-MA")", MovieRating::nr, std::nullopt},
      {R"(,"Rated":"N/A")", std::nullopt, std::nullopt},
      {R"(,"Rated":"")", std::nullopt, std::nullopt},
      {R"(,"Rated":"   ")", MovieRating::nr, std::nullopt},
      {R"(,"Ratings":[{"Source":"Rotten Tomatoes","Value":"N/A"}])", std::nullopt, std::nullopt},
      {R"(,"Ratings":[{"Source":"rotten tomatoes","Value":"90%"}])", std::nullopt, std::nullopt},
      {R"(,"Ratings":[{"Source":"Rotten Tomatoes","Value":"%%75%"},{"Source":"Rotten Tomatoes","Value":"10%"}])",
       std::nullopt, 75},
      {R"(,"Ratings":[{"Source":"Rotten Tomatoes","Value":"%"}])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    reply(withFields(c.fields));
    const auto movie = omdb.getMovieDetails("tt1");
    EXPECT_EQ(movie.rating, c.rating);
    EXPECT_EQ(movie.rottenTomatoesScore, c.score);
  }
  reply(R"({"Title":"T","Year":"2000","imdbID":"tt1","Type":"movie","Poster":"N/A","Response":"false","Rated":"G"})");
  EXPECT_EQ(omdb.getMovieDetails("tt1").rating, MovieRating::g);  // "false" is not "False"
}

TEST_F(OMDBProviderTest, ListYearAndPosterRules) {
  // Empty pieces are dropped before trimming, so ",," adds nothing while a piece of blanks
  // survives as an empty string. Trimming removes spaces and tabs but keeps the line feed in
  // "B\n". "N/A" gets no special treatment here.
  const std::pair<const char*, std::vector<std::string>> lists[] = {
      {"Action, Drama", {"Action", "Drama"}},
      {"Action,,Drama", {"Action", "Drama"}},
      {",Action,", {"Action"}},
      {"Action,   ,Drama", {"Action", "", "Drama"}},
      {"N/A", {"N/A"}},
      {"\tA\t, B\n", {"A", "B\n"}},
  };
  for (const auto& [text, items] : lists) EXPECT_EQ(OMDBProvider::splitList(text), items) << text;

  // The whole text must be one integer with an optional sign. A range, a leading space or empty
  // text gives no year, while "-5" is accepted because no range is checked.
  const std::pair<const char*, std::optional<std::int64_t>> years[] = {
      {"1999", 1999}, {"2004–2010", std::nullopt}, {"N/A", std::nullopt}, {"", std::nullopt}, {" 1999", std::nullopt},
      {"+1999", 1999}, {"-5", -5}};
  for (const auto& [text, year] : years) EXPECT_EQ(OMDBProvider::parseYear(text), year) << text;

  // Returns the address only if it is usable as a poster; the placeholder "N/A", empty text and
  // other schemes give nothing.
  EXPECT_FALSE(OMDBProvider::posterAddress("N/A"));
  EXPECT_FALSE(OMDBProvider::posterAddress(""));
  EXPECT_FALSE(OMDBProvider::posterAddress("javascript:alert(1)"));
  EXPECT_EQ(OMDBProvider::posterAddress("https://m.test/p.jpg"), "https://m.test/p.jpg");
}

}  // namespace
}  // namespace marquelle
