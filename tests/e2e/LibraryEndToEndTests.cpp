/*
 * Starts a composed server on a fresh temporary home, fills its data store directly, and checks
 * the replies a WebSocket client gets to library requests. The fixture copies sample media into
 * one location, starts the server, seeds the store and connects the client. Small builders wrap a
 * request into an envelope, and the tests compare the reply fields with the seeded values, finding
 * records by the identifiers kept in `ids_`. All the tests but the first log in before sending
 * requests. The last two add a Blu-ray folder: one lets the scanner index it, the other writes its
 * record by hand.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ServerStart.h"
#include "WebSocketTestClient.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "library/LibraryScanner.h"
#include "store/SQLiteDataStore.h"
#include "support/BlurayFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

// The library requests over a real TLS WebSocket against the composed server and a seeded library.

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::WebSocketTestClient;

// Stores a record that holds just the path and returns its identifier. The disk is not consulted
// here: the two .flac paths in the seed have no file behind them, yet search and album replies
// still carry them. The identifier is dereferenced unchecked, so the store must have filled it in.
std::int64_t addFile(SQLiteDataStore& store, const std::string& virtualPath) {
  MediaFile file;
  file.path = virtualPath;
  return *store.write().createOrGetFile(file).id;
}

// What the seeded library holds, by identifier.
struct Seeded {
  // An identifier that seedLibrary fails to assign stays 0, and the tests rely on 0 being no
  // stored record: asking for film 0 answers "Movie not found".
  std::int64_t longNight = 0, harbourLights = 0, quietOnes = 0;
  std::int64_t coastline = 0, pilot = 0, untitled = 0, secondSeason = 0;
  std::int64_t novaLights = 0, tidal = 0, earlyWorks = 0;
};

// Films with genres and cast, a show with two seasons, albums; files stored under their virtual
// paths as the scanner stores them. `cover` is a cover image inside the location.
Seeded seedLibrary(SQLiteDataStore& store, const fs::path& cover) {
  Seeded ids;
  Movie film;
  film.title = "The Long Night";
  film.year = 2019;
  // "Not rated" is a rating of its own and reaches the client as "Not Rated". A film with no
  // rating set, like `quiet` below, yields an empty string instead.
  film.rating = MovieRating::nr;
  film.rottenTomatoesScore = 87;
  film.overview = "A storm over the harbour.";
  film.posterUrl = "https://images.example/poster.jpg";
  ids.longNight = *store.write().createMovie(film).id;
  // This path must match the file SetUp copies into the location, because the metadata test has
  // that file probed and then joined with this film's details.
  store.write().linkMovieToFile(ids.longNight, addFile(store, "/Media/The Long Night (2019).mp4"));
  // Given out of alphabetical order on purpose of the check: replies are expected to list "Drama"
  // before "Thriller".
  store.write().linkGenresToMovie(ids.longNight, {"Thriller", "Drama"});
  // The cast is handed over in the reverse of the expected order: Cara has no billing order, Ben
  // has 1 and Ada has 0. Replies must give Ada, Ben, Cara, which insertion order would not
  // produce.
  store.write().linkPeopleToMovie(
      ids.longNight,
      {CastMemberInfo{.name = "Cara Diaz"}, CastMemberInfo{.name = "Ben Cole", .order = 1},
       CastMemberInfo{
           .name = "Ada Stone", .character = "Captain", .photoUrl = "https://images.example/ada.jpg", .order = 0}},
      "cast");

  Movie harbour;
  harbour.title = "Harbour Lights";
  harbour.year = 1999;
  harbour.rating = MovieRating::pg13;
  // This film gets no file, so its detail reply must have an empty file path, while it still
  // counts in the statistics and the genre lists.
  ids.harbourLights = *store.write().createMovie(harbour).id;
  store.write().linkGenresToMovie(ids.harbourLights, {"Drama"});
  // Ada is linked again, this time without a photo. Later replies must still carry the photo given
  // with the first film, so a link without a photo must not wipe a stored one.
  store.write().linkPeopleToMovie(ids.harbourLights, {CastMemberInfo{.name = "Ada Stone"}}, "cast");

  Movie quiet;
  // The space after \xFF matters: a hex escape takes in as many hex digits as follow, so a letter
  // such as A directly behind it would become part of the escape.
  quiet.title = "Quiet \xFF Ones";  // a title whose bytes are not valid UTF-8
  quiet.year = 2019;
  ids.quietOnes = *store.write().createMovie(quiet).id;

  Show show;
  // No year is set apart from the title. The metadata test expects 2018 for an episode of this
  // show, which can come from nowhere but these brackets.
  show.title = "Coastline (2018)";
  show.rating = TVRating::tvMA;
  show.overview = "Lighthouse keepers.";
  ids.coastline = *store.write().createShow(show).id;
  store.write().linkGenresToShow(ids.coastline, {"Mystery", "Drama"});
  store.write().linkPeopleToShow(ids.coastline, {CastMemberInfo{.name = "Ada Stone", .character = "Keeper"}}, "cast");
  // Reads `ids.coastline` by reference at the time of the call, so the show has to be created
  // before the first episode.
  const auto episode = [&](std::int64_t season, std::int64_t number, std::optional<std::string> title) {
    Episode value;
    value.showId = ids.coastline;
    value.seasonNumber = season;
    value.episodeNumber = number;
    value.title = std::move(title);
    value.durationSeconds = 2.0;
    return *store.write().createEpisode(value).id;
  };
  // Episodes are created in reverse: season 2 first, then 1x2, then 1x1. The show reply must still
  // begin with season 1 and the pilot, so the order has to come from the numbers and not from
  // creation.
  ids.secondSeason = episode(2, 1, "Return");
  ids.untitled = episode(1, 2, std::nullopt);
  ids.pilot = episode(1, 1, "Pilot");
  // The pilot is the one episode with a file. Its path therefore also serves as the show's
  // thumbnail path, and the untitled episode must report an empty file path.
  store.write().linkEpisodeToFile(ids.pilot, addFile(store, "/Media/Coastline/S01E01.mkv"));

  Artist artist;
  artist.name = "Nova Lights";
  ids.novaLights = *store.write().createArtist(artist).id;
  Album tidal;
  tidal.title = "Tidal";
  tidal.artistId = ids.novaLights;
  tidal.year = 2020;
  // This is the real path on disk. The cover lies inside the location, so the client must see it
  // as /Media/Music/cover.jpg.
  tidal.artUrl = cover.string();
  ids.tidal = *store.write().createAlbum(tidal).id;
  Album early;
  early.title = "Early Works";
  early.artistId = ids.novaLights;
  early.artUrl = "/var/lib/marquelle-art/early.jpg";  // outside every location
  ids.earlyWorks = *store.write().createAlbum(early).id;
  // Adds a song to an album of the seeded artist and tags it "Electronic". Without a path no file
  // record is made, and the song's file path is then empty in replies. It reads `ids.novaLights`
  // when called, so the artist must exist by then.
  const auto song = [&](std::int64_t album, const std::string& title, std::optional<std::int64_t> disc,
                        std::optional<std::int64_t> track, std::optional<std::string> path) {
    Song value;
    value.title = title;
    value.albumId = album;
    value.artistId = ids.novaLights;
    value.discNumber = disc;
    value.trackNumber = track;
    value.durationSeconds = 180.5;
    const std::int64_t id = *store.write().createSong(value).id;
    if (path) store.write().linkSongToFile(id, addFile(store, *path));
    store.write().linkGenresToSong(id, {"Electronic"});
    return id;
  };
  // Track 2 is stored before track 1, so the album test can tell sorting by track from insertion
  // order.
  song(ids.tidal, "Undertow", 1, 2, "/Media/Music/02 Undertow.flac");
  song(ids.tidal, "Ebb", 1, 1, "/Media/Music/01 Ebb.flac");
  // With no disc, track or file, this song covers the empty case: it must sort first in the album
  // and report 0 for both numbers.
  song(ids.tidal, "Hidden", std::nullopt, std::nullopt, std::nullopt);
  song(ids.earlyWorks, "First Light", 1, 1, std::nullopt);
  return ids;
}

// The password has to equal the one SetUp gives the settings manager, otherwise logIn fails. The
// repeated mutable_login_request() calls return the same sub-message, so the three values end up
// in one request.
MessageEnvelope loginRequest() {
  MessageEnvelope envelope;
  envelope.mutable_login_request()->set_password("open sesame");
  envelope.mutable_login_request()->set_device_name("E2E Phone");
  envelope.mutable_login_request()->set_device_identifier("E2E-DEVICE");
  return envelope;
}

// `fields` is a bit mask of what to search in, and the default 0 stands for no restriction. The
// query is sent exactly as given, so blank and space-led queries reach the server unchanged.
MessageEnvelope search(const std::string& query, std::uint32_t fields = 0) {
  MessageEnvelope envelope;
  envelope.mutable_library_search_request()->set_query(query);
  envelope.mutable_library_search_request()->set_search_fields(fields);
  return envelope;
}

// Builds an envelope by letting `set` fill a new one. In protobuf a mutable_ accessor marks its
// sub-message as present even if no field is set, so a request without fields, such as the
// statistics one, is made by that call alone.
template <typename Setter>
MessageEnvelope make(Setter set) {
  MessageEnvelope envelope;
  set(envelope);
  return envelope;
}

// The type is a plain int so that a test can also send a number the enum does not name, such as 7.
MessageEnvelope genreMedia(const std::string& name, int mediaType) {
  return make([&](MessageEnvelope& e) {
    e.mutable_get_genre_media_request()->set_genre_name(name);
    e.mutable_get_genre_media_request()->set_media_type(static_cast<GenreMediaType>(mediaType));
  });
}

MessageEnvelope actorMedia(const std::string& name) {
  return make([&](MessageEnvelope& e) { e.mutable_get_actor_media_request()->set_actor_name(name); });
}

MessageEnvelope fileMetadata(const std::string& path) {
  return make([&](MessageEnvelope& e) { e.mutable_file_metadata_request()->set_path(path); });
}

// Collects one text field from a repeated field by calling the getter that `field` points to on
// each item. The order is kept, so comparing the result with ElementsAre checks the sorting as
// well as the content.
template <typename Items, typename Field>
std::vector<std::string> names(const Items& items, Field field) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back((item.*field)());
  return out;
}

// GoogleTest creates a new fixture object for each test, so a test that adds files or records, as
// the disc tests do, does not affect the others.
class LibraryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media_ = home_.root() / "Media";
    // The folders come first because neither copy_file nor ofstream creates missing parent
    // folders.
    fs::create_directories(media_ / "Coastline");
    fs::create_directories(media_ / "Music");
    fs::copy_file(testing::h264AacMp4(), media_ / "The Long Night (2019).mp4");
    fs::copy_file(testing::h264Ac3SrtMkv(), media_ / "Coastline" / "S01E01.mkv");
    // The temporary stream is closed at the end of the statement, so the whole image is on disk
    // before the server starts.
    std::ofstream(media_ / "Music" / "cover.jpg") << testing::testJpeg();

    // Port 0 lets the operating system choose a free port, so parallel runs do not collide. The
    // client below therefore has to ask the running server for its port.
    server_ = std::make_unique<ServerComposition>(
        ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
    server_->settingsManager()->setPassword("open sesame");
    // The folder's own name becomes the first part of the virtual paths:
    // `media_`/Coastline/S01E01.mkv is asked for as /Media/Coastline/S01E01.mkv. Renaming the
    // folder would break the seeded paths.
    server_->locationsManager()->addLocation(media_.string());
    server_->start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so neither the seeding below
    // nor a test dereferences a null store.
    ASSERT_NE(server_->dataStore(), nullptr);
    ids_ = seedLibrary(*server_->dataStore(), media_ / "Music" / "cover.jpg");
    client_ = std::make_unique<WebSocketTestClient>(testing::waitForWebSocketPort(*server_));
  }

  // ASSERT macros need a function that returns void. A failed login ends this helper and marks the
  // test as failed, but the test body carries on.
  void logIn() { ASSERT_TRUE(client_->request(loginRequest()).login_response().success()); }

  // Members are destroyed in reverse order: the client goes before the server it talks to, and the
  // server before the temporary home that holds its files. Keep this order when adding members.
  testing::TempHome home_;
  fs::path media_;
  std::unique_ptr<ServerComposition> server_;
  std::unique_ptr<WebSocketTestClient> client_;
  Seeded ids_;
};

TEST_F(LibraryEndToEndTest, RefusesEveryLibraryRequestBeforeLogin) {
  EXPECT_EQ(client_->request(search("night")).library_search_response().error_message(), "Authentication required");
  // No such file exists, yet the answer is about authentication, so the login check has to come
  // before the path is looked at.
  EXPECT_EQ(client_->request(fileMetadata("/Media/missing.mp4")).file_metadata_response().error_message(),
            "Authentication required");
  EXPECT_EQ(client_->request(make([](MessageEnvelope& e) { e.mutable_get_library_stats_request(); }))
                .get_library_stats_response()
                .movie_count(),
            0);
}

TEST_F(LibraryEndToEndTest, SearchesTheVideoAndMusicLibrary) {
  logIn();
  // Kept whole because the reply for mask 31 is compared with it byte by byte below, which covers
  // the order of the results too.
  LibrarySearchResponse all = client_->request(search("night")).library_search_response();
  ASSERT_EQ(all.error_message(), "");
  ASSERT_EQ(all.movies_size(), 1);
  EXPECT_EQ(all.movies(0).id(), ids_.longNight);
  EXPECT_EQ(all.movies(0).year(), 2019);
  EXPECT_EQ(all.movies(0).thumbnail_path(), "/Media/The Long Night (2019).mp4");
  EXPECT_THAT(all.photo_albums(), IsEmpty());
  // 0 means every field, the same as 31.
  EXPECT_EQ(client_->request(search("night", 31)).library_search_response().SerializeAsString(),
            all.SerializeAsString());

  // Genre only: no films, shows or people, but music is searched whatever the fields.
  LibrarySearchResponse genres = client_->request(search("ama", search_field::kGenre)).library_search_response();
  // "ama" sits at the end of "Drama", so a match may start anywhere in the name. The genre is
  // linked to two films and a show but must be listed once.
  EXPECT_THAT(names(genres.genres(), &LibraryGenreResult::name), ElementsAre("Drama"));
  EXPECT_THAT(genres.movies(), IsEmpty());
  EXPECT_THAT(genres.shows(), IsEmpty());
  EXPECT_THAT(genres.actors(), IsEmpty());

  // The mask names genres, and "ebb" is in no genre, yet the song "Ebb" must be found. It also
  // shows that case is ignored.
  LibrarySearchResponse music = client_->request(search("ebb", search_field::kGenre)).library_search_response();
  EXPECT_THAT(music.movies(), IsEmpty());
  ASSERT_EQ(music.songs_size(), 1);
  EXPECT_EQ(music.songs(0).artist_name(), "Nova Lights");
  EXPECT_EQ(music.songs(0).album_title(), "Tidal");
  EXPECT_EQ(music.songs(0).file_path(), "/Media/Music/01 Ebb.flac");
  EXPECT_DOUBLE_EQ(music.songs(0).duration_seconds(), 180.5);

  LibrarySearchResponse people = client_->request(search("stone", search_field::kActor)).library_search_response();
  // Ada is linked to two films and a show, but she must come back as one person.
  ASSERT_EQ(people.actors_size(), 1);
  EXPECT_EQ(people.actors(0).name(), "Ada Stone");
  EXPECT_EQ(people.actors(0).photo_url(), "https://images.example/ada.jpg");

  // The year: films of 2019, the invalid title made valid for the wire; no thumbnail without a file.
  LibrarySearchResponse year = client_->request(search("2019", search_field::kYear)).library_search_response();
  // The single byte \xFF turns into one U+FFFD replacement character, while the text around it
  // stays. "Harbour Lights" from 1999 must be absent.
  EXPECT_THAT(names(year.movies(), &LibraryMovieResult::title), ElementsAre("The Long Night", "Quiet \uFFFD Ones"));
  EXPECT_EQ(year.movies(1).thumbnail_path(), "");

  // Bits above the five known ones mean nothing: 32 searches no film field, 33 only titles.
  EXPECT_THAT(client_->request(search("night", 32)).library_search_response().movies(), IsEmpty());
  EXPECT_EQ(client_->request(search("ebb", 32)).library_search_response().songs_size(), 1);
  // 33 is 32 + 1: the unknown bit is dropped and bit 1, the title, remains. "night" is in a title
  // and is found; "storm" occurs only in an overview, so the next line expects nothing.
  EXPECT_EQ(client_->request(search("night", 33)).library_search_response().movies_size(), 1);
  EXPECT_THAT(client_->request(search("storm", 33)).library_search_response().movies(), IsEmpty());
  EXPECT_EQ(client_->request(search("storm", search_field::kOverview)).library_search_response().movies_size(), 1);

  // A leading space is searched with the space.
  EXPECT_THAT(client_->request(search(" Tidal")).library_search_response().albums(), IsEmpty());

  // Tabs and newlines count as blank too. A blank query is an error, unlike " Tidal" above, which
  // is a valid query that simply matches no album.
  for (const std::string blank : {"", "   ", " \n\t "}) {
    const LibrarySearchResponse refused = client_->request(search(blank)).library_search_response();
    EXPECT_EQ(refused.error_message(), "Search query cannot be empty") << "query '" << blank << "'";
    EXPECT_THAT(refused.songs(), IsEmpty());
  }
}

TEST_F(LibraryEndToEndTest, AnswersFilmShowAndEpisodeDetails) {
  logIn();
  // The response is returned by value, since the envelope it is read from is a temporary that ends
  // with the statement.
  const auto movie = [&](std::int64_t id) {
    return client_->request(make([&](MessageEnvelope& e) { e.mutable_get_movie_detail_request()->set_movie_id(id); }))
        .get_movie_detail_response();
  };
  const GetMovieDetailResponse film = movie(ids_.longNight);
  ASSERT_EQ(film.error_message(), "");
  EXPECT_EQ(film.title(), "The Long Night");
  EXPECT_EQ(film.year(), 2019);
  EXPECT_EQ(film.rating(), "Not Rated");
  EXPECT_EQ(film.rotten_tomatoes_score(), 87);
  EXPECT_EQ(film.overview(), "A storm over the harbour.");
  EXPECT_EQ(film.poster_url(), "https://images.example/poster.jpg");
  EXPECT_EQ(film.backdrop_url(), "");
  EXPECT_THAT(film.genres(), ElementsAre("Drama", "Thriller"));
  // By billing order, people without one last.
  EXPECT_THAT(film.cast(), ElementsAre("Ada Stone", "Ben Cole", "Cara Diaz"));
  // `cast` and `cast_members` describe the same people in the same order, so index 0 is Ada in
  // both. Ben's missing character and photo come back as empty strings.
  ASSERT_EQ(film.cast_members_size(), 3);
  EXPECT_EQ(film.cast_members(0).character(), "Captain");
  EXPECT_EQ(film.cast_members(0).photo_url(), "https://images.example/ada.jpg");
  EXPECT_EQ(film.cast_members(1).character(), "");
  EXPECT_EQ(film.cast_members(1).photo_url(), "");
  EXPECT_EQ(film.file_path(), "/Media/The Long Night (2019).mp4");

  const GetMovieDetailResponse withoutFile = movie(ids_.harbourLights);
  EXPECT_EQ(withoutFile.rating(), "PG-13");
  EXPECT_EQ(withoutFile.file_path(), "");
  EXPECT_EQ(movie(ids_.quietOnes).rating(), "");
  // The values are spelled as std::int64_t because a braced list in a range-for needs one common
  // type. For films 0 and -1 get the same answer as an unused number; albums and artists treat 0
  // differently.
  for (const std::int64_t missing : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{999999}}) {
    const GetMovieDetailResponse answer = movie(missing);
    EXPECT_EQ(answer.error_message(), "Movie not found") << missing;
    EXPECT_EQ(answer.title(), "");
  }

  const auto show = [&](std::int64_t id) {
    return client_->request(make([&](MessageEnvelope& e) { e.mutable_get_show_detail_request()->set_show_id(id); }))
        .get_show_detail_response();
  };
  const GetShowDetailResponse coastline = show(ids_.coastline);
  ASSERT_EQ(coastline.error_message(), "");
  EXPECT_EQ(coastline.rating(), "TV-MA");
  EXPECT_EQ(coastline.overview(), "Lighthouse keepers.");
  EXPECT_THAT(coastline.genres(), ElementsAre("Drama", "Mystery"));
  EXPECT_THAT(coastline.cast(), ElementsAre("Ada Stone"));
  EXPECT_EQ(coastline.cast_members(0).character(), "Keeper");
  // Three stored episodes become two seasons: 1x1 and 1x2 in the first, 2x1 in the second.
  ASSERT_EQ(coastline.seasons_size(), 2);
  EXPECT_EQ(coastline.seasons(0).season_number(), 1);
  ASSERT_EQ(coastline.seasons(0).episodes_size(), 2);
  EXPECT_EQ(coastline.seasons(0).episodes(0).id(), ids_.pilot);
  EXPECT_EQ(coastline.seasons(0).episodes(0).title(), "Pilot");
  EXPECT_EQ(coastline.seasons(0).episodes(1).episode_number(), 2);
  EXPECT_EQ(coastline.seasons(0).episodes(1).title(), "");
  EXPECT_EQ(coastline.seasons(1).season_number(), 2);
  EXPECT_EQ(show(0).error_message(), "Show not found");

  const auto episode = [&](std::int64_t id) {
    return client_
        ->request(make([&](MessageEnvelope& e) { e.mutable_get_episode_detail_request()->set_episode_id(id); }))
        .get_episode_detail_response();
  };
  const GetEpisodeDetailResponse pilot = episode(ids_.pilot);
  EXPECT_EQ(pilot.error_message(), "");
  EXPECT_EQ(pilot.title(), "Pilot");
  EXPECT_EQ(pilot.season_number(), 1);
  EXPECT_EQ(pilot.episode_number(), 1);
  // This is the duration stored with the episode record, so it is compared exactly; the metadata
  // test allows a tolerance because its figure is measured from a file.
  EXPECT_DOUBLE_EQ(pilot.duration_seconds(), 2.0);
  EXPECT_EQ(pilot.file_path(), "/Media/Coastline/S01E01.mkv");
  const GetEpisodeDetailResponse untitled = episode(ids_.untitled);
  EXPECT_EQ(untitled.title(), "");
  EXPECT_EQ(untitled.file_path(), "");
  EXPECT_EQ(episode(424242).error_message(), "Episode not found");
}

TEST_F(LibraryEndToEndTest, ListsTheMediaOfAGenreAndOfAPerson) {
  logIn();
  const auto genre = [&](const std::string& name, int type) {
    return client_->request(genreMedia(name, type)).get_genre_media_response();
  };
  // ALL (and an unknown type) gives films and shows, by title, and no music.
  for (const int type : {int{ALL}, 7}) {
    // Drama is linked to two films and one show, so one reply checks both lists. "Harbour Lights"
    // was created second but comes first by title.
    const GetGenreMediaResponse drama = genre("Drama", type);
    EXPECT_EQ(drama.error_message(), "");
    EXPECT_THAT(names(drama.movies(), &LibraryMovieResult::title), ElementsAre("Harbour Lights", "The Long Night"))
        << type;
    EXPECT_THAT(names(drama.shows(), &LibraryShowResult::title), ElementsAre("Coastline (2018)"));
    EXPECT_EQ(drama.shows(0).thumbnail_path(), "/Media/Coastline/S01E01.mkv");
    EXPECT_THAT(drama.songs(), IsEmpty());
  }
  EXPECT_THAT(genre("Drama", MOVIES).shows(), IsEmpty());
  EXPECT_THAT(genre("Drama", SHOWS).movies(), IsEmpty());
  EXPECT_EQ(genre("Drama", SHOWS).shows_size(), 1);

  const GetGenreMediaResponse music = genre("Electronic", MUSIC);
  EXPECT_THAT(music.movies(), IsEmpty());
  // Genres are linked to songs alone in the seed, so artists and albums are reached through their
  // songs. Four tagged songs of one artist must give one artist and two albums.
  EXPECT_THAT(names(music.artists(), &LibraryArtistResult::name), ElementsAre("Nova Lights"));
  EXPECT_THAT(names(music.albums(), &LibraryAlbumResult::title), ElementsAre("Early Works", "Tidal"));
  // Albums of a genre carry no year and no thumbnail.
  EXPECT_EQ(music.albums(1).year(), 0);
  EXPECT_EQ(music.albums(1).thumbnail_path(), "");
  EXPECT_THAT(names(music.songs(), &LibrarySongResult::title), ElementsAre("Ebb", "First Light", "Hidden", "Undertow"));

  // Names are compared exactly: a trailing space finds nothing, and that is no error.
  const GetGenreMediaResponse spaced = genre("Drama ", ALL);
  EXPECT_EQ(spaced.error_message(), "");
  EXPECT_THAT(spaced.movies(), IsEmpty());
  // Whitespace alone is refused as empty, while "Drama " above is accepted and just finds nothing.
  EXPECT_EQ(genre("  \n", ALL).error_message(), "Genre name cannot be empty");

  const GetActorMediaResponse ada = client_->request(actorMedia("Ada Stone")).get_actor_media_response();
  EXPECT_EQ(ada.error_message(), "");
  EXPECT_THAT(names(ada.movies(), &LibraryMovieResult::title), ElementsAre("Harbour Lights", "The Long Night"));
  EXPECT_THAT(names(ada.shows(), &LibraryShowResult::title), ElementsAre("Coastline (2018)"));
  EXPECT_EQ(ada.photo_url(), "https://images.example/ada.jpg");
  const GetActorMediaResponse ben = client_->request(actorMedia("Ben Cole")).get_actor_media_response();
  EXPECT_EQ(ben.photo_url(), "");
  EXPECT_EQ(ben.movies_size(), 1);
  // An unknown name gives empty lists and no error, unlike the detail requests by identifier,
  // which answer "not found".
  const GetActorMediaResponse nobody = client_->request(actorMedia("Nobody")).get_actor_media_response();
  EXPECT_EQ(nobody.error_message(), "");
  EXPECT_THAT(nobody.movies(), IsEmpty());
  EXPECT_EQ(client_->request(actorMedia(" ")).get_actor_media_response().error_message(),
            "Actor name cannot be empty");
}

TEST_F(LibraryEndToEndTest, AnswersGenreListsAndStatistics) {
  logIn();
  // Film, show and music genres are listed apart, each name once per list: "Drama" belongs to two
  // films and a show, so it appears once under films and once under shows.
  const GetGenreListsResponse lists =
      client_->request(make([](MessageEnvelope& e) { e.mutable_get_genre_lists_request(); })).get_genre_lists_response();
  EXPECT_EQ(lists.error_message(), "");
  EXPECT_THAT(lists.movie_genres(), ElementsAre("Drama", "Thriller"));
  EXPECT_THAT(lists.show_genres(), ElementsAre("Drama", "Mystery"));
  EXPECT_THAT(lists.music_genres(), ElementsAre("Electronic"));

  const GetLibraryStatsResponse stats =
      client_->request(make([](MessageEnvelope& e) { e.mutable_get_library_stats_request(); }))
          .get_library_stats_response();
  EXPECT_EQ(stats.error_message(), "");
  // The figures follow from seedLibrary: three films, one show with episodes 1x1, 1x2 and 2x1, one
  // artist, and three songs on "Tidal" plus one on "Early Works". Records without a file are
  // counted too.
  EXPECT_EQ(stats.movie_count(), 3);
  EXPECT_EQ(stats.show_count(), 1);
  EXPECT_EQ(stats.episode_count(), 3);
  EXPECT_EQ(stats.artist_count(), 1);
  EXPECT_EQ(stats.album_count(), 2);
  EXPECT_EQ(stats.song_count(), 4);
}

TEST_F(LibraryEndToEndTest, AnswersAlbumAndArtistDetails) {
  logIn();
  const auto album = [&](std::int64_t id) {
    return client_->request(make([&](MessageEnvelope& e) { e.mutable_get_album_detail_request()->set_album_id(id); }))
        .get_album_detail_response();
  };
  const GetAlbumDetailResponse tidal = album(ids_.tidal);
  ASSERT_EQ(tidal.error_message(), "");
  EXPECT_EQ(tidal.title(), "Tidal");
  EXPECT_EQ(tidal.artist_name(), "Nova Lights");
  EXPECT_EQ(tidal.year(), 2020);
  // The cover inside the location goes out as its virtual path, never the server's own path.
  EXPECT_EQ(tidal.art_url(), "/Media/Music/cover.jpg");
  // Songs without numbers first, then by disc and track.
  EXPECT_THAT(names(tidal.songs(), &AlbumSongItem::title), ElementsAre("Hidden", "Ebb", "Undertow"));
  // 0 stands for "no number" on the wire; "Hidden" was stored with neither disc nor track.
  EXPECT_EQ(tidal.songs(0).track_number(), 0);
  EXPECT_EQ(tidal.songs(0).disc_number(), 0);
  EXPECT_EQ(tidal.songs(0).file_path(), "");
  EXPECT_EQ(tidal.songs(2).track_number(), 2);
  EXPECT_EQ(tidal.songs(2).file_path(), "/Media/Music/02 Undertow.flac");
  // A cover outside every location is not shown; no year is 0.
  const GetAlbumDetailResponse early = album(ids_.earlyWorks);
  EXPECT_EQ(early.art_url(), "");
  EXPECT_EQ(early.year(), 0);
  // 0, which is also what an unset protobuf number reads as, is rejected as invalid. -1 is treated
  // as an ordinary identifier that matches nothing, so the two messages differ.
  EXPECT_EQ(album(0).error_message(), "Invalid album ID");
  EXPECT_EQ(album(-1).error_message(), "Album not found");

  const auto artist = [&](std::int64_t id) {
    return client_
        ->request(make([&](MessageEnvelope& e) { e.mutable_get_artist_detail_request()->set_artist_id(id); }))
        .get_artist_detail_response();
  };
  const GetArtistDetailResponse nova = artist(ids_.novaLights);
  ASSERT_EQ(nova.error_message(), "");
  EXPECT_EQ(nova.name(), "Nova Lights");
  EXPECT_EQ(nova.art_url(), "");
  // Albums without a year first, then by year.
  EXPECT_THAT(names(nova.albums(), &ArtistAlbumItem::title), ElementsAre("Early Works", "Tidal"));
  // "Early Works" holds "First Light" alone. "Tidal" has Undertow, Ebb and Hidden, so a song
  // without a file or track number still counts.
  EXPECT_EQ(nova.albums(0).track_count(), 1);
  EXPECT_EQ(nova.albums(1).track_count(), 3);
  EXPECT_EQ(nova.albums(1).year(), 2020);
  EXPECT_EQ(artist(0).error_message(), "Invalid artist ID");
  EXPECT_EQ(artist(987654).error_message(), "Artist not found");
}

TEST_F(LibraryEndToEndTest, DescribesFilesWithWhatTheLibraryKnows) {
  logIn();
  const FileMetadataResponse film =
      client_->request(fileMetadata("/Media/The Long Night (2019).mp4")).file_metadata_response();
  ASSERT_EQ(film.error_message(), "");
  // The virtual path the client asked by, not where the file lies on the server's disk.
  EXPECT_EQ(film.path(), "/Media/The Long Night (2019).mp4");
  // Tracks, duration and size come from the copied file itself; the overview, rating, score, year,
  // cast and genres further down come from the film linked to its path.
  EXPECT_EQ(film.video_tracks_size(), 1);
  EXPECT_EQ(film.audio_tracks_size(), 1);
  EXPECT_NEAR(film.duration_seconds(), 2.0, 0.2);
  EXPECT_EQ(film.file_size(), static_cast<std::int64_t>(fs::file_size(media_ / "The Long Night (2019).mp4")));
  EXPECT_EQ(film.overview(), "A storm over the harbour.");
  EXPECT_EQ(film.content_rating(), "Not Rated");
  EXPECT_EQ(film.rotten_tomatoes_score(), 87);
  EXPECT_EQ(film.year(), 2019);
  EXPECT_THAT(film.actors(), ElementsAre("Ada Stone", "Ben Cole", "Cara Diaz"));
  EXPECT_THAT(film.genres(), ElementsAre("Drama", "Thriller"));
  EXPECT_THAT(film.chapters(), IsEmpty());

  // An episode: the show's rating, overview (the episode has none), cast and genres; the year
  // from the show's title; no score.
  const FileMetadataResponse pilot = client_->request(fileMetadata("/Media/Coastline/S01E01.mkv")).file_metadata_response();
  ASSERT_EQ(pilot.error_message(), "");
  EXPECT_EQ(pilot.subtitle_tracks_size(), 1);
  EXPECT_EQ(pilot.content_rating(), "TV-MA");
  EXPECT_EQ(pilot.overview(), "Lighthouse keepers.");
  EXPECT_EQ(pilot.rotten_tomatoes_score(), 0);
  EXPECT_EQ(pilot.year(), 2018);
  EXPECT_THAT(pilot.actors(), ElementsAre("Ada Stone"));

  // Paths that leave the location, or are no file of one, are refused without a probe.
  for (const std::string path : {"/Media/../../etc/passwd", "/", "", "/Nowhere/file.mp4"}) {
    const FileMetadataResponse refused = client_->request(fileMetadata(path)).file_metadata_response();
    EXPECT_EQ(refused.error_message(), "Access denied: invalid virtual path") << path;
    // The asked path is repeated in the reply even when it is refused, including the empty one.
    EXPECT_EQ(refused.path(), path);
  }
  // A missing file inside the location: the probe's failure, naming the file by its virtual path.
  const FileMetadataResponse missing = client_->request(fileMetadata("/Media/gone.mp4")).file_metadata_response();
  EXPECT_EQ(missing.error_message(), "Failed to extract metadata: Media file not found: /Media/gone.mp4");
  EXPECT_EQ(missing.path(), "/Media/gone.mp4");
  EXPECT_THAT(missing.actors(), IsEmpty());
  // A folder, and a file that holds no media: the probe's failure, never the server's own paths.
  std::ofstream(media_ / "notes.mp4") << "not a video";
  for (const std::string path : {"/Media/Coastline", "/Media/notes.mp4"}) {
    const FileMetadataResponse failed = client_->request(fileMetadata(path)).file_metadata_response();
    // The reason after this prefix differs between a folder and a broken file, so just the prefix
    // is fixed. The next check makes sure the text does not contain the temporary home's real
    // path.
    EXPECT_THAT(failed.error_message(), ::testing::StartsWith("Failed to extract metadata: ")) << path;
    EXPECT_THAT(failed.error_message(), ::testing::Not(::testing::HasSubstr(home_.root().string()))) << path;
    EXPECT_EQ(failed.path(), path);
    EXPECT_EQ(failed.video_tracks_size(), 0);
  }
}

// A disc the scanner indexed is described with the film the scan made of its folder name, and a
// frame of it is served.
TEST_F(LibraryEndToEndTest, AScannedDiscIsDescribedWithItsFilm) {
  fs::create_directories(media_ / "Films");
  // The folder name is the scanner's source for the film: "Example Film (2004)" is where the year
  // 2004 expected below comes from. The recursive option is needed to bring the disc's subfolders
  // along.
  fs::copy(testing::blurayDiscFixture(), media_ / "Films" / "Example Film (2004)", fs::copy_options::recursive);
  ASSERT_NE(server_->libraryScanner(), nullptr);
  auto scanned = server_->libraryScanner()->startScan();
  // Waits at most two minutes for the scan. Nothing below can hold before it ends, so a timeout
  // stops the test here.
  ASSERT_EQ(scanned.wait_for(120s), std::future_status::ready);
  // A disc is addressed by the virtual path of its folder with "#bdmv" appended; the scanner must
  // have stored its record under exactly this text.
  const std::string path = "/Media/Films/Example Film (2004)#bdmv";
  const std::optional<MediaFile> record = server_->dataStore()->read().getFile(path);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->blurayPlaylist, 1);
  logIn();

  const FileMetadataResponse described = client_->request(fileMetadata(path)).file_metadata_response();
  ASSERT_EQ(described.error_message(), "");
  EXPECT_NEAR(described.duration_seconds(), 128.0, 0.5);
  // Compared with the size the scan stored, so the scanner and the metadata reply must measure a
  // disc in the same way.
  EXPECT_EQ(described.file_size(), *record->fileSizeBytes);
  EXPECT_EQ(described.year(), 2004);
  EXPECT_EQ(described.chapters_size(), 4);

  const MessageEnvelope frame = client_->request(make([&](MessageEnvelope& e) {
    ThumbnailRequest* request = e.mutable_thumbnail_request();
    request->set_path(path);
    request->set_max_width(160);
    request->set_max_height(90);
    request->set_quality(70);
  }));
  ASSERT_TRUE(frame.has_thumbnail_response());
  EXPECT_EQ(frame.thumbnail_response().error_message(), "");
  // JPEG data begins with the bytes FF D8. Neither is zero, so comparing with a plain string
  // literal covers both.
  EXPECT_EQ(frame.thumbnail_response().image_data().substr(0, 2), "\xff\xd8");  // a JPEG
}

// A disc folder and its titles are described from the disc's playlists, with the library's details
// of the film stored under the disc's path.
TEST_F(LibraryEndToEndTest, DescribesDiscTitlesWithWhatTheLibraryKnows) {
  const fs::path disc = media_ / "Disc";
  // No scan is run in this test, so the film and the file record for the disc are written by hand
  // below.
  fs::copy(testing::blurayDiscFixture(), disc, fs::copy_options::recursive);
  SQLiteDataStore& store = *server_->dataStore();
  Movie film;
  film.title = "Disc Film";
  film.year = 2005;
  film.rating = MovieRating::r;
  film.overview = "Read from a disc.";
  const std::int64_t filmId = *store.write().createMovie(film).id;
  // The record belongs to the disc path without a title number, so the film's details are expected
  // for this path and not for the ":titleN" paths.
  store.write().linkMovieToFile(filmId, addFile(store, "/Media/Disc#bdmv"));
  store.write().linkGenresToMovie(filmId, {"Western"});
  std::int64_t discBytes = 0;
  // Adds up the regular files at any depth, since the size reported for a disc is expected to be
  // that of its whole folder and not of one stream.
  for (const auto& entry : fs::recursive_directory_iterator(disc)) {
    if (entry.is_regular_file()) discBytes += static_cast<std::int64_t>(entry.file_size());
  }
  logIn();

  // The main title: the 128 s feature with its four chapters.
  const FileMetadataResponse main = client_->request(fileMetadata("/Media/Disc#bdmv")).file_metadata_response();
  ASSERT_EQ(main.error_message(), "");
  EXPECT_EQ(main.path(), "/Media/Disc#bdmv");
  EXPECT_NEAR(main.duration_seconds(), 128.0, 0.5);
  EXPECT_EQ(main.file_size(), discBytes);
  ASSERT_EQ(main.video_tracks_size(), 1);
  EXPECT_EQ(main.video_tracks(0).codec(), "h264");
  EXPECT_EQ(main.video_tracks(0).bitrate(), 0);
  ASSERT_EQ(main.audio_tracks_size(), 1);
  EXPECT_EQ(main.audio_tracks(0).codec(), "ac3");
  ASSERT_EQ(main.chapters_size(), 4);
  // Four chapters of 32 s fill the 128 s feature: they start at 0, 32, 64 and 96 s. Titles count
  // from 1, while `k` counts from 0.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(main.chapters(k).title(), fmt::format("Chapter {}", k + 1));
    EXPECT_NEAR(main.chapters(k).start_seconds(), 32.0 * k, 0.5);
    EXPECT_NEAR(main.chapters(k).duration_seconds(), 32.0, 0.5);
  }
  EXPECT_EQ(main.overview(), "Read from a disc.");
  EXPECT_EQ(main.content_rating(), "R");
  EXPECT_EQ(main.year(), 2005);
  EXPECT_THAT(main.genres(), ElementsAre("Western"));

  // Each listed title by its number (the disc library lists them in directory order); the 10 s
  // extra is too short to be listed. No library details are stored under these paths.
  std::vector<double> durations;
  for (int number = 0; number < 3; ++number) {
    const std::string path = fmt::format("/Media/Disc#bdmv:title{}", number);
    const FileMetadataResponse title = client_->request(fileMetadata(path)).file_metadata_response();
    ASSERT_EQ(title.error_message(), "") << path;
    EXPECT_EQ(title.path(), path);
    // 127 lies between the two longest titles: the 128 s feature has four chapters, and the 124 s
    // and 126 s titles have two each. The length decides because the title number does not tell
    // which one it is.
    EXPECT_EQ(title.chapters_size(), title.duration_seconds() > 127 ? 4 : 2) << path;
    EXPECT_EQ(title.overview(), "");
    // Rounded to whole seconds so that a measured 127.96 equals 128.0 in the exact comparison
    // below.
    durations.push_back(std::round(title.duration_seconds()));
  }
  // Directory order can differ between file systems, so the lengths are sorted before they are
  // compared.
  std::sort(durations.begin(), durations.end());
  EXPECT_THAT(durations, ElementsAre(124.0, 126.0, 128.0));

  // Each entry pairs a path with its full error text. Title numbers start at 0 and three titles
  // are listed, so 3 is the first number that must fail.
  const struct {
    std::string path;
    std::string expected;
  } failures[] = {
      {"/Media/Disc#bdmv:title3", "Title index 3 not found on disc"},
      {"/Nowhere/Disc#bdmv", "Access denied: invalid virtual path for BDMV disc"},
      {"/Media/../../Disc#bdmv", "Access denied: invalid virtual path for BDMV disc"},
      // Not a disc: named by its virtual path, never by where it lies on the server.
      {"/Media/Coastline#bdmv", "Failed to open Blu-ray disc at: /Media/Coastline"},
  };
  for (const auto& failure : failures) {
    const FileMetadataResponse answer = client_->request(fileMetadata(failure.path)).file_metadata_response();
    EXPECT_EQ(answer.error_message(), failure.expected) << failure.path;
    EXPECT_EQ(answer.path(), failure.path);
    EXPECT_THAT(answer.chapters(), IsEmpty());
  }
}

}  // namespace
}  // namespace marquelle
