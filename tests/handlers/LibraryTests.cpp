/*
 * Checks how library records and disc data become wire responses, and what library requests are
 * answered when their input is blank, the library is absent or its tables are gone. The
 * LibraryResultsTest cases call the conversion functions directly on values built by hand. The
 * LibraryConcernTest cases send envelopes through a logged-in HandlerHarness: make builds each
 * request inside its table row, and errorOf reads the error text of whichever response comes back.
 * The first of them runs without a store; the second fills the store, then drops tables through a
 * connection of its own before it sends anything.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "HandlerHarness.h"
#include "handlers/LibraryResults.h"
#include "support/LogCapture.h"

namespace marquelle {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::HandlerHarness;
namespace results = library_results;

// Lets a table row build its request in one expression. Calling a mutable_ accessor already
// selects that message in the envelope, so rows that set no field still send a definite request.
template <typename Setter>
MessageEnvelope make(Setter set) {
  MessageEnvelope envelope;
  set(envelope);
  return envelope;
}

// The error text of whatever response the envelope carries.
std::string errorOf(const MessageEnvelope& answer) {
  const google::protobuf::Message* message = nullptr;
  const auto* descriptor = answer.GetDescriptor();
  const auto* reflection = answer.GetReflection();
  // Reflection finds the response that is set, so one function serves every response type instead
  // of one generated accessor for each.
  const auto* oneof = descriptor->FindOneofByName("message");
  const auto* field = reflection->GetOneofFieldDescriptor(answer, oneof);
  // No member of the oneof is set. The markers in angle brackets equal no expected text, so a
  // comparison fails with a readable reason instead of reading through a null descriptor.
  if (field == nullptr) return "<no message>";
  message = &reflection->GetMessage(answer, field);
  const auto* errorField = message->GetDescriptor()->FindFieldByName("error_message");
  return errorField ? message->GetReflection()->GetString(*message, errorField) : "<no error field>";
}

TEST(LibraryResultsTest, NarrowsLibraryNumbersToTheirNearestWireValue) {
  // Values beyond 32 bits stop at the nearest end instead of wrapping: 2147483648 is sent as
  // 2147483647, where dropping the upper bits would give -2147483648. The sum in the table is made
  // in 64 bits, so it does not overflow itself.
  const struct {
    std::int64_t stored;
    std::int32_t sent;
  } cases[] = {
      {2019, 2019},
      {0, 0},
      {-5, -5},
      {std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1, std::numeric_limits<std::int32_t>::max()},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(results::narrow(c.stored), c.sent) << c.stored;
  // A missing number is sent as 0, so on the wire it looks the same as a stored 0.
  EXPECT_EQ(results::narrow(std::optional<std::int64_t>()), 0);

  EXPECT_EQ(results::seconds(std::nullopt), 0);
  // NaN compares false with everything, so a test for negative values alone would let it through;
  // infinity needs its own refusal too.
  EXPECT_EQ(results::seconds(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(results::seconds(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(results::seconds(-3.0), 0);
  EXPECT_EQ(results::seconds(2.5), 2.5);
}

TEST(LibraryResultsTest, ShowsRatingsByTheirDisplayText) {
  // nr and unrated are separate values with separate texts. The film and TV enums each have their
  // own nr, and both read "Not Rated".
  const std::pair<MovieRating, std::string_view> movies[] = {
      {MovieRating::g, "G"},    {MovieRating::pg, "PG"},          {MovieRating::pg13, "PG-13"},
      {MovieRating::r, "R"},    {MovieRating::nc17, "NC-17"},     {MovieRating::nr, "Not Rated"},
      {MovieRating::unrated, "Unrated"}};
  for (const auto& [rating, text] : movies) EXPECT_EQ(results::ratingDisplayName(rating), text);
  const std::pair<TVRating, std::string_view> shows[] = {
      {TVRating::tvY, "TV-Y"},   {TVRating::tvY7, "TV-Y7"}, {TVRating::tvG, "TV-G"},    {TVRating::tvPG, "TV-PG"},
      {TVRating::tv14, "TV-14"}, {TVRating::tvMA, "TV-MA"}, {TVRating::nr, "Not Rated"}};
  for (const auto& [rating, text] : shows) EXPECT_EQ(results::ratingDisplayName(rating), text);
}

TEST(LibraryResultsTest, MakesEveryLibraryTextValidForTheWire) {
  MovieDetailResult detail;
  // 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it, so this one byte becomes one
  // U+FFFD.
  detail.movie.title = "Caf\xE9";  // Latin-1 bytes from a file name
  detail.genres = {"Dr\xC3"};
  // 0xFF and 0xC0 occur nowhere in valid UTF-8, unlike the cut-off sequence in the genre above.
  // The name goes out twice, in cast and in cast_members, and both copies must be valid.
  detail.castMembers = {CastMemberDetail{"N\xFFme", std::string("R\xC0le"), std::nullopt}};
  detail.filePath = "/Media/Caf\xE9.mkv";
  const GetMovieDetailResponse response = results::movieDetailResponse(detail);
  EXPECT_EQ(response.title(), "Caf\uFFFD");
  EXPECT_EQ(response.genres(0), "Dr\uFFFD");
  EXPECT_EQ(response.cast(0), "N\uFFFDme");
  EXPECT_EQ(response.cast_members(0).name(), "N\uFFFDme");
  EXPECT_EQ(response.cast_members(0).character(), "R\uFFFDle");
  // The file by its path's wire form, which reads back to the stored bytes.
  EXPECT_EQ(response.file_path(), "/Media/Caf\uEFE9.mkv");
  // It serialises: protobuf refuses invalid UTF-8 in string fields.
  EXPECT_FALSE(response.SerializeAsString().empty());

  // So does every other path of a library answer.
  SongMatch song;
  song.song.title = "Chanson";
  // A path must keep its bytes, because U+FFFD would make different files look alike. The byte
  // 0xE9 goes out as U+EFE9, whose low eight bits are the byte itself.
  song.filePath = "/Music/\xE9t\xE9.mp3";
  EXPECT_EQ(results::songResult(song).file_path(), "/Music/\uEFE9t\uEFE9.mp3");
  MovieHit hit;
  hit.thumbnailPath = "/Media/Caf\xE9.mkv";
  EXPECT_EQ(results::movieResult(hit).thumbnail_path(), "/Media/Caf\uEFE9.mkv");
  AlbumDetailResult album;
  album.songs.push_back(AlbumSong{});
  album.songs.back().filePath = "/Music/\xE9t\xE9/01.mp3";
  // The callback turns an optional text into a string. A constant empty one will do, since only
  // the song's path is looked at.
  const GetAlbumDetailResponse detailed =
      results::albumDetailResponse(album, [](const std::optional<std::string>&) { return std::string(); });
  EXPECT_EQ(detailed.songs(0).file_path(), "/Music/\uEFE9t\uEFE9/01.mp3");
}

TEST(LibraryResultsTest, ReadsDiscRateLabelsOnlyWhenTheyAreWholeNumbers) {
  // The whole label must be a number, though not an integer: "23.976" counts, while "23.976p"
  // gives 0 rather than the 23.976 at its front. "inf" and "nan" are refused although common
  // number parsers accept them.
  const std::pair<std::string, double> cases[] = {
      {"23.976", 23.976}, {"50", 50}, {"", 0}, {"fps", 0}, {"23.976p", 0}, {" 24", 0}, {"inf", 0}, {"nan", 0}};
  for (const auto& [label, rate] : cases) EXPECT_DOUBLE_EQ(results::discFrameRate(label), rate) << label;
}

TEST(LibraryResultsTest, OrdersDiscChaptersByStartAndFillsMissingLengths) {
  BlurayTitleInfo title;
  title.durationSeconds = 100;
  // Out of order; two start together (the disc's order stays); lengths of 0 run to the next start.
  title.chapters = {BlurayChapterInfo{.index = 7, .startSeconds = 60, .durationSeconds = 0},
                    BlurayChapterInfo{.index = 3, .startSeconds = 0, .durationSeconds = 20},
                    BlurayChapterInfo{.index = 5, .startSeconds = 20, .durationSeconds = 0},
                    BlurayChapterInfo{.index = 4, .startSeconds = 20, .durationSeconds = 0}};
  FileMetadataResponse response;
  results::addDiscChapters(title, response);
  // Stops the test here on a wrong count, since the loop below indexes four chapters.
  ASSERT_EQ(response.chapters_size(), 4);
  // Sorted starts are 0, 20, 20 and 60. Chapter 3 keeps its own 20 seconds; 5 runs to the start of
  // 4, 20 - 20 = 0; 4 runs to 60 - 20 = 40; 7 is last and runs to the title's end, 100 - 60 = 40.
  // The index stays the disc's own, while the "Chapter N" title counts places in the sorted order.
  const struct {
    std::uint32_t index;
    double start, duration;
    std::string title;
  } expected[] = {{3, 0, 20, "Chapter 1"}, {5, 20, 0, "Chapter 2"}, {4, 20, 40, "Chapter 3"}, {7, 60, 40, "Chapter 4"}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(response.chapters(k).index(), expected[k].index) << k;
    EXPECT_DOUBLE_EQ(response.chapters(k).start_seconds(), expected[k].start) << k;
    EXPECT_DOUBLE_EQ(response.chapters(k).duration_seconds(), expected[k].duration) << k;
    EXPECT_EQ(response.chapters(k).title(), expected[k].title);
  }

  // A last chapter that starts after the title's end runs for 0 seconds.
  title.chapters = {BlurayChapterInfo{.index = 1, .startSeconds = 120, .durationSeconds = 0}};
  // The plain difference would be 100 - 120 = -20. A fresh response makes sure that chapters(0) is
  // this chapter and not one from above.
  FileMetadataResponse late;
  results::addDiscChapters(title, late);
  EXPECT_DOUBLE_EQ(late.chapters(0).duration_seconds(), 0);
}

// Validation comes before the library: without one, each request is still checked first.
TEST(LibraryConcernTest, ChecksTheRequestThenAnswersThatTheLibraryIsUnavailable) {
  HandlerHarness harness(/*withStore=*/false);
  harness.logIn();
  // Text made only of whitespace counts as empty, as does a name never set. Ids differ by kind: 0
  // is refused for albums and artists but passes for a film, and an album id of -1 passes too, so
  // the check is not for positive ids.
  const struct {
    MessageEnvelope request;
    std::string_view expected;
  } cases[] = {
      {make([](MessageEnvelope& e) { e.mutable_library_search_request()->set_query("x"); }),
       "Library data not available"},
      {make([](MessageEnvelope& e) { e.mutable_library_search_request()->set_query(" \n"); }),
       "Search query cannot be empty"},
      {make([](MessageEnvelope& e) { e.mutable_get_movie_detail_request()->set_movie_id(0); }),
       "Library data not available"},
      {make([](MessageEnvelope& e) { e.mutable_get_show_detail_request()->set_show_id(1); }),
       "Library data not available"},
      {make([](MessageEnvelope& e) { e.mutable_get_episode_detail_request()->set_episode_id(1); }),
       "Library data not available"},
      {make([](MessageEnvelope& e) { e.mutable_get_genre_media_request()->set_genre_name("Drama"); }),
       "Library data not available"},
      {make([](MessageEnvelope& e) { e.mutable_get_genre_media_request()->set_genre_name("\t"); }),
       "Genre name cannot be empty"},
      {make([](MessageEnvelope& e) { e.mutable_get_actor_media_request()->set_actor_name("Ada"); }),
       "Library data not available"},
      {make([](MessageEnvelope& e) { e.mutable_get_actor_media_request(); }), "Actor name cannot be empty"},
      {make([](MessageEnvelope& e) { e.mutable_get_genre_lists_request(); }), "Library data not available"},
      {make([](MessageEnvelope& e) { e.mutable_get_library_stats_request(); }), "Library data not available"},
      {make([](MessageEnvelope& e) { e.mutable_get_album_detail_request()->set_album_id(0); }), "Invalid album ID"},
      {make([](MessageEnvelope& e) { e.mutable_get_album_detail_request()->set_album_id(-1); }),
       "Library data not available"},
      {make([](MessageEnvelope& e) { e.mutable_get_artist_detail_request()->set_artist_id(0); }),
       "Invalid artist ID"},
      {make([](MessageEnvelope& e) { e.mutable_get_artist_detail_request()->set_artist_id(3); }),
       "Library data not available"},
  };
  for (const auto& c : cases) {
    const std::optional<MessageEnvelope> answer = harness.dispatch(c.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(errorOf(*answer), c.expected) << c.request.ShortDebugString();
    // No row sets a request id, and the same one is expected each time, so it does not count up
    // with the dispatches.
    EXPECT_EQ(answer->correlation_id(), "request-1");
  }
}

// A library whose tables are damaged under the server: each request answers its own failure
// text with the store's description and sends nothing it had already read.
TEST(LibraryConcernTest, AnswersStoreFailuresWithTheirKindsTextAndNoPartialResults) {
  HandlerHarness harness;
  harness.logIn();
  SQLiteDataStore& store = *harness.store;
  Movie film;
  // The title matches the search for "X" below. Without a film to find, the check that no films
  // are sent would pass even if partial results leaked out.
  film.title = "Xanadu";
  const std::int64_t movieId = *store.write().createMovie(film).id;
  Show show;
  show.title = "Xenia";
  const std::int64_t showId = *store.write().createShow(show).id;
  Episode episode;
  // The show must be stored before its episode, and the artist before the album, because the later
  // record needs the id that the store gave the earlier one.
  episode.showId = showId;
  episode.seasonNumber = 1;
  episode.episodeNumber = 1;
  const std::int64_t episodeId = *store.write().createEpisode(episode).id;
  Artist artist;
  artist.name = "Xylo";
  const std::int64_t artistId = *store.write().createArtist(artist).id;
  Album album;
  album.title = "Xeno";
  album.artistId = artistId;
  const std::int64_t albumId = *store.write().createAlbum(album).id;

  sqlite3* other = nullptr;
  // sqlite3_open creates a missing file, so a wrong path would not fail here but at the DROP
  // statements, which find no such table.
  ASSERT_EQ(sqlite3_open((harness.home.dataHome() / "Marquelle" / "media.db").c_str(), &other), SQLITE_OK);
  // The tables for films, shows, episodes, albums and artists are not in this list, so the records
  // made above remain and the requests fail on what belongs to them. Outside a transaction each
  // DROP commits at once, so the store meets the gaps on its next reads.
  ASSERT_EQ(sqlite3_exec(other,
                         "DROP TABLE song_genres; DROP TABLE song_files; DROP TABLE songs; DROP TABLE movie_people; "
                         "DROP TABLE show_people; DROP TABLE episode_files;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);

  // Begins after the setup, so lines logged while the records were made are not held. Lines then
  // pile up over all rows, so each row needs a log text of its own: a shared one could be matched
  // by an earlier row's line.
  testing::LogCapture logs;
  const struct {
    MessageEnvelope request;
    std::string_view answer;
    std::string_view logged;
  } cases[] = {
      // Titles only: the film search succeeds, the music search fails, and nothing is sent.
      {make([](MessageEnvelope& e) {
         e.mutable_library_search_request()->set_query("X");
         e.mutable_library_search_request()->set_search_fields(1);
       }),
       "Search failed: ", "Library search failed: "},
      {make([&](MessageEnvelope& e) { e.mutable_get_movie_detail_request()->set_movie_id(movieId); }),
       "Failed to fetch movie detail: ", "Movie detail fetch failed: "},
      {make([&](MessageEnvelope& e) { e.mutable_get_show_detail_request()->set_show_id(showId); }),
       "Failed to fetch show detail: ", "Show detail fetch failed: "},
      {make([&](MessageEnvelope& e) { e.mutable_get_episode_detail_request()->set_episode_id(episodeId); }),
       "Failed to fetch episode detail: ", "Episode detail fetch failed: "},
      {make([](MessageEnvelope& e) {
         e.mutable_get_genre_media_request()->set_genre_name("Drama");
         // MUSIC leads this request to the dropped song tables; no film genre table was dropped.
         e.mutable_get_genre_media_request()->set_media_type(MUSIC);
       }),
       "Failed to fetch genre media: ", "Genre media fetch failed: "},
      {make([](MessageEnvelope& e) { e.mutable_get_actor_media_request()->set_actor_name("Ada"); }),
       "Failed to fetch actor media: ", "Actor media fetch failed: "},
      // The film genres are read before the music genres fail.
      {make([](MessageEnvelope& e) { e.mutable_get_genre_lists_request(); }), "Failed to fetch genre lists: ",
       "Genre lists fetch failed: "},
      {make([](MessageEnvelope& e) { e.mutable_get_library_stats_request(); }), "Failed to fetch library stats: ",
       "Library stats fetch failed: "},
      {make([&](MessageEnvelope& e) { e.mutable_get_album_detail_request()->set_album_id(albumId); }),
       "Failed to fetch album detail: ", "Album detail fetch failed: "},
      {make([&](MessageEnvelope& e) { e.mutable_get_artist_detail_request()->set_artist_id(artistId); }),
       "Failed to fetch artist detail: ", "Artist detail fetch failed: "},
  };
  for (const auto& c : cases) {
    const std::optional<MessageEnvelope> answer = harness.dispatch(c.request);
    ASSERT_TRUE(answer.has_value());
    const std::string error = errorOf(*answer);
    EXPECT_THAT(error, StartsWith(std::string(c.answer))) << c.request.ShortDebugString();
    // With the prefix matched, a longer text proves that a description follows, without tying the
    // test to SQLite's wording.
    EXPECT_GT(error.size(), c.answer.size()) << "the store's description follows";
    EXPECT_TRUE(logs.contains(std::string(c.logged))) << c.logged;
    // By the time the music search fails, the film has already been found, so an answer filled in
    // as it goes would still carry it.
    if (answer->has_library_search_response()) {
      EXPECT_THAT(answer->library_search_response().movies(), IsEmpty());
    }
    if (answer->has_get_genre_lists_response()) {
      EXPECT_THAT(answer->get_genre_lists_response().movie_genres(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace marquelle
