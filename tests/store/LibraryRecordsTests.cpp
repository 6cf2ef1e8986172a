/*
 * Checks how database rows turn into records and how rating texts turn into enum values. The
 * decoder tests select literal values from an in-memory database, so they need no schema and
 * control the type of each column exactly. Decoders read by position and replace unsuitable values
 * with defaults instead of failing. Ratings have two kinds of reader: the decoders and JSON accept
 * only exact texts, while the parse functions forgive case and surrounding space.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "StoreTestSupport.h"
#include "store/RowDecoders.h"

namespace marquelle::testing {
namespace {

// Decodes the single row of `sql` (a SELECT of literal values) with `decode`.
template <typename Decode>
auto decodeRow(const std::string& sql, Decode decode) {
  // Declared before the statement so that it is destroyed after it: a statement must be finalized
  // before its connection closes.
  SQLiteConnection connection(":memory:");
  SQLiteStatement statement(connection, sql);
  // An ASSERT macro cannot be used here, because it returns void and this function returns a
  // value.
  EXPECT_TRUE(statement.step());
  return decode(statement);
}

TEST(RowDecoders, RatingColumnsTakeOnlyTheirOwnExactTexts) {
  // Each text is read once as a film rating and once as a show rating. The inner quotes belong to
  // the SQL, so 13 without them arrives as an INTEGER. A near miss such as 'pg-13' gives no rating
  // at all, not NR.
  const struct {
    const char* text;
    std::optional<MovieRating> movie;
    std::optional<TVRating> show;
  } cases[] = {
      {"'PG-13'", MovieRating::pg13, std::nullopt},
      {"'pg-13'", std::nullopt, std::nullopt},
      {"' PG-13'", std::nullopt, std::nullopt},
      {"'TV-MA'", std::nullopt, TVRating::tvMA},
      {"'PG'", MovieRating::pg, std::nullopt},
      {"'NR'", MovieRating::nr, TVRating::nr},
      {"'Unrated'", MovieRating::unrated, std::nullopt},
      {"NULL", std::nullopt, std::nullopt},
      {"13", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The rating is the ninth of fifteen film columns, but the seventh of twelve show columns
    // below. A column added ahead of it must be added in both the query and the decoder.
    const auto movie = decodeRow(fmt::format("SELECT 1, 'T', NULL, NULL, NULL, NULL, NULL, NULL, {}, NULL, NULL, "
                                             "NULL, 0, 1.0, 2.0",
                                             c.text),
                                 movieFromRow);
    EXPECT_EQ(movie.rating, c.movie);
    const auto show = decodeRow(
        fmt::format("SELECT 1, 'T', NULL, NULL, NULL, NULL, {}, NULL, NULL, 0, 1.0, 2.0", c.text), showFromRow);
    EXPECT_EQ(show.rating, c.show);
  }
}

TEST(RowDecoders, MistypedOrNullColumnsTakeTheirDefaults) {
  // Apart from the id, each column is NULL or has a type its field does not accept. Nothing
  // throws: optional fields become nullopt, while required ones get an empty text, 0 or the epoch.
  const auto movie = decodeRow(
      "SELECT 7, NULL, 'nineteen', x'01', 42, NULL, NULL, 1.5, NULL, NULL, 3, 90.5, NULL, NULL, 'yesterday'",
      movieFromRow);
  EXPECT_EQ(movie.id, 7);
  EXPECT_EQ(movie.title, "") << "a required text reads as empty";
  EXPECT_EQ(movie.year, std::nullopt) << "non-numeric text in an integer column";
  EXPECT_EQ(movie.tmdbId, std::nullopt) << "a BLOB is never text";
  EXPECT_EQ(movie.omdbId, std::nullopt) << "no conversion from INTEGER to text";
  EXPECT_EQ(movie.rottenTomatoesScore, std::nullopt) << "no conversion from REAL to INTEGER";
  EXPECT_EQ(movie.voteAverage, std::nullopt) << "no conversion from INTEGER to a double field";
  // The column holds 90.5, which is dropped rather than cut to 90.
  EXPECT_EQ(movie.runtimeMinutes, std::nullopt);
  EXPECT_EQ(movie.metadataVersion, 0);
  EXPECT_EQ(movie.createdAt, Timestamp{}) << "NULL time is the 1970 epoch";
  // The text 'yesterday' gives the epoch, just as NULL does.
  EXPECT_EQ(movie.updatedAt, Timestamp{});
}

TEST(RowDecoders, TimesReadFromRealAndFromWholeSecondIntegers) {
  // Bare literals have no column affinity, so the first time arrives as REAL and the second as
  // INTEGER.
  const auto file = decodeRow("SELECT 3, '/m/a.mkv', NULL, NULL, NULL, NULL, 1700000000.25, 1700000001", mediaFileFromRow);
  EXPECT_EQ(file.createdAt, timestampFromSeconds(1700000000.25));
  EXPECT_EQ(file.updatedAt, timestampFromSeconds(1700000001.0))
      << "a whole-second time stored as INTEGER (numeric affinity) is the same point in time";
  EXPECT_EQ(file.durationSeconds, std::nullopt);
  EXPECT_EQ(file.fileSizeBytes, std::nullopt);
  EXPECT_EQ(file.fileModificationDate, std::nullopt);
  EXPECT_EQ(file.blurayPlaylist, std::nullopt);
  EXPECT_EQ(file.path, "/m/a.mkv");
}

TEST(RowDecoders, ExtraColumnsAfterTheRecordAreIgnored) {
  const std::string columns = "SELECT 1, 'Title', 1999, 't1', 'o1', 'p', 'b', 88, 'R', 'ov', 7.5, 120, 2, 10.5, 11.5";
  // The extra sixteenth column does not disturb the first fifteen, so a query can append a value
  // such as a thumbnail path and still use the same decoder.
  EXPECT_EQ(decodeRow(columns, movieFromRow), decodeRow(columns + ", '/thumb.jpg'", movieFromRow));
  const auto movie = decodeRow(columns, movieFromRow);
  EXPECT_EQ(movie, (Movie{1, "Title", 1999, "t1", "o1", "p", "b", 88, MovieRating::r, "ov", 7.5, 120, 2,
                          timestampFromSeconds(10.5), timestampFromSeconds(11.5)}));
}

TEST(RowDecoders, EveryRecordReadsItsColumnsInFieldOrder) {
  // The neighbouring values differ, here 4, 9, 2 and 10, so two swapped columns would fail the
  // comparison. The times 1.5 and 2.5 do the same for creation and update.
  EXPECT_EQ(decodeRow("SELECT 4, 9, 2, 10, 'Ep', 1800.5, 'ov', 1.5, 2.5", episodeFromRow),
            (Episode{4, 9, 2, 10, "Ep", 1800.5, "ov", timestampFromSeconds(1.5), timestampFromSeconds(2.5)}));
  EXPECT_EQ(decodeRow("SELECT 5, 'Artist', 'mb', '/art.jpg', 1.5, 2.5", artistFromRow),
            (Artist{5, "Artist", "mb", "/art.jpg", timestampFromSeconds(1.5), timestampFromSeconds(2.5)}));
  EXPECT_EQ(decodeRow("SELECT 6, 'Album', 5, 2001, NULL, NULL, 1.5, 2.5", albumFromRow),
            (Album{6, "Album", 5, 2001, std::nullopt, std::nullopt, timestampFromSeconds(1.5),
                   timestampFromSeconds(2.5)}));
  EXPECT_EQ(decodeRow("SELECT 8, 'Song', 6, 5, 3, 1, 241.25, 1.5, 2.5", songFromRow),
            (Song{8, "Song", 6, 5, 3, 1, 241.25, timestampFromSeconds(1.5), timestampFromSeconds(2.5)}));
  EXPECT_EQ(decodeRow("SELECT 9, '/d#bdmv:3', 3600.0, 42, 1690000000.5, 800, 1.5, 2.5", mediaFileFromRow),
            (MediaFile{9, "/d#bdmv:3", 3600.0, 42, timestampFromSeconds(1690000000.5), 800, timestampFromSeconds(1.5),
                       timestampFromSeconds(2.5)}));
}

TEST(Ratings, ParseIsLenientAndFallsBackToNotRated) {
  // Surrounding whitespace and case are ignored, and text that names no film rating becomes NR.
  // "TV-MA" is a valid rating, but not for films, so it falls back as well.
  const struct {
    const char* text;
    MovieRating expected;
  } movieCases[] = {
      {" pg-13\n", MovieRating::pg13}, {"UnRaTeD", MovieRating::unrated}, {"Not Rated", MovieRating::nr},
      {"N/A", MovieRating::nr},        {"NR", MovieRating::nr},           {"", MovieRating::nr},
      {"TV-MA", MovieRating::nr},      {"\tg ", MovieRating::g},          {"nc-17", MovieRating::nc17},
      {"r", MovieRating::r},           {"PG", MovieRating::pg},
  };
  for (const auto& c : movieCases) EXPECT_EQ(parseMovieRating(c.text), c.expected) << c.text;

  // Trimming covers more than ASCII: the no-break space and the line separator around "TV-14" are
  // removed too. "PG" is a film rating and so becomes NR here.
  const struct {
    const char* text;
    TVRating expected;
  } tvCases[] = {
      {"tv-y7", TVRating::tvY7}, {"PG", TVRating::nr},   {"\u00a0TV-14\u2028", TVRating::tv14},
      {"tv-ma", TVRating::tvMA}, {"", TVRating::nr},     {"N/A", TVRating::nr},
      {"TV-Y", TVRating::tvY},   {"tv-g", TVRating::tvG}, {"tv-pg", TVRating::tvPG},
  };
  for (const auto& c : tvCases) EXPECT_EQ(parseTVRating(c.text), c.expected) << c.text;
}

TEST(Ratings, AllCasesTextsAndJson) {
  std::vector<std::string> movieTexts;
  // Comparing whole lists fixes the order of the values as well as their texts.
  for (auto rating : allMovieRatings()) movieTexts.emplace_back(ratingText(rating));
  EXPECT_EQ(movieTexts, (std::vector<std::string>{"G", "PG", "PG-13", "R", "NC-17", "NR", "Unrated"}));
  std::vector<std::string> tvTexts;
  for (auto rating : allTVRatings()) tvTexts.emplace_back(ratingText(rating));
  EXPECT_EQ(tvTexts, (std::vector<std::string>{"TV-Y", "TV-Y7", "TV-G", "TV-PG", "TV-14", "TV-MA", "NR"}));

  for (auto rating : allMovieRatings()) {
    // Each film rating must survive a round trip through its text and through JSON, so a new value
    // needs both directions.
    EXPECT_EQ(movieRatingFromText(ratingText(rating)), rating);
    EXPECT_EQ(nlohmann::json(rating).get<MovieRating>(), rating);
  }
  EXPECT_EQ(nlohmann::json(MovieRating::pg13).dump(), "\"PG-13\"");
  EXPECT_EQ(nlohmann::json(TVRating::tvMA).dump(), "\"TV-MA\"");
  // Reading JSON has no NR fallback. Wrong case, a rating of the other kind and a number each
  // throw.
  EXPECT_THROW(nlohmann::json("pg-13").get<MovieRating>(), std::invalid_argument);
  EXPECT_THROW(nlohmann::json("PG").get<TVRating>(), std::invalid_argument);
  EXPECT_THROW(nlohmann::json(3).get<TVRating>(), std::invalid_argument);
}

}  // namespace
}  // namespace marquelle::testing
