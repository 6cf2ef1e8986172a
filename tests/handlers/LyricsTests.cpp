/*
 * Sends lyrics requests through the whole handler, with a local HTTPS fake in the place of LRCLib.
 * The fixture scripts the fake's replies, makeHarness points a provider manager at it and logs a
 * client in, and the tests compare the answer, the exact targets the fake received and the
 * captured log. Together they pin down how title, artist, album and duration are gathered from
 * request, library and file tags, which error each dead end gives, and how many look-ups may run
 * at once. Requests and log lines pile up within a test, so steps that depend on a fresh record
 * clear them first. The last test calls the response builder directly.
 */
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "HandlerHarness.h"
#include "handlers/LyricsConcern.h"
#include "media/GStreamerInitializer.h"
#include "platform/UserDefaults.h"
#include "providers/LyricsModels.h"
#include "providers/ProviderManager.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedResponse;

// The timed lines are out of order on purpose, 12.34 s before 1.00 s, so that a test can see them
// sorted. In the raw string \n stays two characters, which is the escape JSON needs.
constexpr const char* kSyncedReply =
    R"({"syncedLyrics":"[00:12.34]Hello\n[00:01.00]Intro","plainLyrics":"Intro\nHello"})";

// Limiter waits pass at once: the tests look up more songs than the bucket holds.
class InstantClock final : public LimiterClock {
 public:
  // Time starts at zero and moves only when someone sleeps, so real time spent in a test never
  // refills a limiter.
  TimePoint now() const override { return TimePoint{} + std::chrono::nanoseconds(elapsed_.load()); }
  // Adds the full wait to the clock and returns, so the caller finds its time has passed. Nothing
  // blocks, hence the stop token has nothing to interrupt.
  void sleepFor(std::chrono::nanoseconds duration, std::stop_token) override { elapsed_ += duration.count(); }

 private:
  // Nanoseconds slept so far. Atomic because look-ups that run at the same time may read and
  // advance it from different threads.
  std::atomic<std::int64_t> elapsed_{0};
};

// Holds what has to outlive a harness: each test keeps its harness as a local, which is destroyed
// before these members are.
class LyricsHandlerTest : public ::testing::Test {
 protected:
  LyricsHandlerTest() {
    // GStreamer has to be initialised before it is used. The fixture is built anew for each test,
    // so this is called repeatedly on the shared instance.
    GStreamerInitializer::shared().initialize();
    lrclib.on("GET", "/api/get", ScriptedResponse::json(kSyncedReply));
    // The search finds nothing by default, so a test that makes /api/get fail is not rescued by
    // the second request. Tests script a path again to replace the reply set here.
    lrclib.on("GET", "/api/search", ScriptedResponse::json("[]"));
  }

  // The harness with a provider manager whose LRCLib is the local fake (configured unless told).
  std::unique_ptr<testing::HandlerHarness> makeHarness(bool configureLrclib = true, bool withProviders = true) {
    // The lambda captures this function's parameters by reference, so it must have run by the time
    // makeHarness returns.
    auto harness = std::make_unique<testing::HandlerHarness>(true, [&](ServerMessageHandlers::Dependencies& deps) {
      if (!withProviders) return;
      auto defaults = UserDefaults::standard();
      defaults->set(ProviderEndpoints::kLrclibServiceKey, lrclib.baseUrl());
      HttpClient::Options httpOptions;
      // The fake serves HTTPS with a certificate of its own, which the client accepts only when
      // given this file.
      httpOptions.caCertificateFile = lrclib.certificateFile();
      ProviderManager::Options options;
      options.httpClient = std::make_shared<HttpClient>(httpOptions);
      options.clock = std::make_shared<InstantClock>();
      // Also kept in the fixture, because a test needs the manager's cache directory to empty it.
      // A second makeHarness call replaces it.
      providers = std::make_shared<ProviderManager>(defaults, std::nullopt, options);
      // Without this the manager exists but has no LRCLib, which is answered differently from
      // having no manager at all.
      if (configureLrclib) providers->addProvider({"5E1F2A3B-0000-4000-8000-00000000000C", ProviderType::lrclib, ""});
      deps.providerManager = providers;
    });
    harness->logIn();
    return harness;
  }

  // A song row linked to the file at `virtualPath`; a missing artist or album name leaves that
  // row out.
  static void addSong(SQLiteDataStore& store, const std::string& virtualPath, const std::string& title,
                      const std::string& artistName, const std::string& albumTitle, std::optional<double> duration) {
    // Artist and album go in first, because the song row carries their ids.
    Artist artist;
    artist.name = artistName;
    const Artist storedArtist = store.write().createArtist(artist);
    Album album;
    album.title = albumTitle;
    album.artistId = *storedArtist.id;
    const Album storedAlbum = store.write().createAlbum(album);
    Song song;
    song.title = title;
    song.artistId = *storedArtist.id;
    song.albumId = *storedAlbum.id;
    song.durationSeconds = duration;
    const Song storedSong = store.write().createSong(song);
    MediaFile file;
    // A virtual path as clients send it. No file needs to exist on disk for a song that the
    // library knows.
    file.path = virtualPath;
    store.write().linkSongToFile(*storedSong.id, *store.write().createOrGetFile(file).id);
  }

  // Empty text and a duration of 0 are how the tests say that a value is not given.
  static MessageEnvelope lyricsRequest(const std::string& path, const std::string& title, const std::string& artist,
                                       const std::string& album = "", double duration = 0) {
    MessageEnvelope envelope;
    LyricsRequest* request = envelope.mutable_lyrics_request();
    request->set_file_path(path);
    request->set_title(title);
    request->set_artist_name(artist);
    request->set_album_name(album);
    request->set_duration_seconds(duration);
    return envelope;
  }

  // Uses EXPECT because the ASSERT macros work only in functions returning void. A missing answer
  // is reported and an empty response returned, so the caller's checks fail normally instead of
  // dereferencing nothing.
  static LyricsResponse answerOf(const std::optional<MessageEnvelope>& envelope) {
    EXPECT_TRUE(envelope && envelope->has_lyrics_response());
    return envelope ? envelope->lyrics_response() : LyricsResponse{};
  }

  // The path and query of each request the fake has received since the last clear. An empty list
  // means that the service was not asked.
  std::vector<std::string> targets() const {
    std::vector<std::string> result;
    for (const auto& request : lrclib.requests()) result.push_back(request.target);
    return result;
  }

  // Members are destroyed in reverse order, so the provider manager is let go before the fake
  // server it talks to, and the log capture goes last.
  testing::LogCapture logs;
  testing::FakeHttpServer lrclib{testing::FakeHttpServer::Scheme::https};
  std::shared_ptr<ProviderManager> providers;
};

TEST_F(LyricsHandlerTest, ASongInTheLibraryIsAnsweredWithTimedLines) {
  auto harness = makeHarness();
  addSong(*harness->store, "/Music/hello.mp3", "Hello", "The Band", "First Album", 215.9);

  // With title and artist both empty, the handler has to find the song by its path.
  const LyricsResponse response = answerOf(harness->dispatch(lyricsRequest("/Music/hello.mp3", "", "")));
  ASSERT_EQ(response.error_message(), "");
  EXPECT_TRUE(response.has_synced());
  ASSERT_EQ(response.synced_lines_size(), 2);
  // The reply lists this line second; the answer is sorted by time.
  EXPECT_DOUBLE_EQ(response.synced_lines(0).time_seconds(), 1.0);
  EXPECT_EQ(response.synced_lines(0).text(), "Intro");
  EXPECT_DOUBLE_EQ(response.synced_lines(1).time_seconds(), 12.34);
  EXPECT_EQ(response.synced_lines(1).text(), "Hello");
  EXPECT_EQ(response.plain_lyrics(), "Intro\nHello");
  EXPECT_EQ(response.source(), "lrclib");
  // The length of 215.9 s is cut to 215, not rounded. A single target also shows that a hit on
  // /api/get makes the search unnecessary.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/api/get?artist_name=The%20Band&track_name=Hello&album_name=First%20Album&duration=215"}));
  EXPECT_TRUE(logs.contains("[LYRICS] Resolved song from DataStore: 'Hello' by 'The Band'"));
  EXPECT_TRUE(logs.contains("[LYRICS] Returning lyrics for 'Hello' by 'The Band' (synced: true, lines: 2, source: lrclib)"));

  // The same song again comes from the cache.
  lrclib.clearRequests();
  EXPECT_EQ(answerOf(harness->dispatch(lyricsRequest("/Music/hello.mp3", "", ""))).synced_lines_size(), 2);
  EXPECT_TRUE(lrclib.requests().empty());
}

TEST_F(LyricsHandlerTest, HowTheLookUpKeyIsCompleted) {
  auto harness = makeHarness();
  addSong(*harness->store, "/Music/known.mp3", "Library Title", "Library Artist", "Library Album", 200.5);
  // \xE9 is a lone Latin-1 byte and not valid UTF-8. Requests below name it in the path's wire
  // form, where such a byte is sent as U+EF00 plus its value: E9 becomes U+EFE9. A hex escape
  // swallows any hex digits that follow it, so take care when changing the letter after it.
  addSong(*harness->store, "/Music/Chanson \xE9t\xE9.mp3", "Chanson", "Chanteuse", "Album", 100);
  const fs::path folder = harness->home.root() / "Songs";
  fs::create_directories(folder);
  fs::copy_file(testing::taggedMp3(), folder / "tagged.mp3");
  fs::copy_file(testing::taggedMp3(), folder / "tagged \xE9t\xE9.mp3");
  // The folder is served as /Songs, the prefix that the requests use for these files.
  harness->locations->addLocation(folder.string());

  struct Case {
    const char* name;
    MessageEnvelope request;
    std::string target;    // the exact look-up sent
    std::string resolved;  // the source line logged; empty when neither source is asked
  };
  // A request with both title and artist is used as it stands. Otherwise the library is asked by
  // path, then the file's tags, and what they know replaces the request's title and album. The
  // duration goes the other way: a positive one in the request wins, and only 0 or less falls back
  // to the source, so -5 with a library length of 200.5 sends 200.
  const Case cases[] = {
      {"title and artist given: used as they are, empty album and zero duration left out, library not asked",
       lyricsRequest("/Music/known.mp3", "Given", "Someone", "", 0), "/api/get?artist_name=Someone&track_name=Given",
       ""},
      {"the library replaces the request's title and album; the request's positive duration wins",
       lyricsRequest("/Music/known.mp3", "Typed Title", "", "Typed Album", 300),
       "/api/get?artist_name=Library%20Artist&track_name=Library%20Title&album_name=Library%20Album&duration=300",
       "[LYRICS] Resolved song from DataStore: 'Library Title' by 'Library Artist'"},
      {"a negative duration counts as none: the library's is used",
       lyricsRequest("/Music/known.mp3", "", "", "", -5),
       "/api/get?artist_name=Library%20Artist&track_name=Library%20Title&album_name=Library%20Album&duration=200",
       "[LYRICS] Resolved song from DataStore: 'Library Title' by 'Library Artist'"},
      {"a file the library does not know: its tags, with the request's duration",
       lyricsRequest("/Songs/tagged.mp3", "Typed", "", "", 215),
       "/api/get?artist_name=Fixture%20Artist&track_name=Fixture%20Song&album_name=Fixture%20Album&duration=215",
       "[LYRICS] Resolved song from ID3 tags: 'Fixture Song' by 'Fixture Artist'"},
      {"a library song whose file name is not UTF-8, named by the path's wire form",
       lyricsRequest("/Music/Chanson \uEFE9t\uEFE9.mp3", "", "", "", 0),
       "/api/get?artist_name=Chanteuse&track_name=Chanson&album_name=Album&duration=100",
       "[LYRICS] Resolved song from DataStore: 'Chanson' by 'Chanteuse'"},
      {"the tags of such a file the library does not know",
       lyricsRequest("/Songs/tagged \uEFE9t\uEFE9.mp3", "", "", "", 9),
       "/api/get?artist_name=Fixture%20Artist&track_name=Fixture%20Song&album_name=Fixture%20Album&duration=9",
       "[LYRICS] Resolved song from ID3 tags: 'Fixture Song' by 'Fixture Artist'"},
      {"the tags' own duration (2 s) when the request has none",
       lyricsRequest("/Songs/tagged.mp3", "", "", "", 0),
       "/api/get?artist_name=Fixture%20Artist&track_name=Fixture%20Song&album_name=Fixture%20Album&duration=2",
       "[LYRICS] Resolved song from ID3 tags: 'Fixture Song' by 'Fixture Artist'"},
  };
  for (const auto& testCase : cases) {
    lrclib.clearRequests();
    logs.clear();
    // Cases share cache keys (the duration is not part of one): each starts with an empty cache.
    for (const auto& entry : fs::directory_iterator(providers->cacheDirectory())) fs::remove_all(entry.path());
    const LyricsResponse response = answerOf(harness->dispatch(testCase.request));
    EXPECT_EQ(response.error_message(), "") << testCase.name;
    // Stops the test here if nothing was sent, because front() on an empty vector is undefined.
    ASSERT_FALSE(targets().empty()) << testCase.name;
    EXPECT_EQ(targets().front(), testCase.target) << testCase.name;
    if (testCase.resolved.empty()) {
      // The case that gives both title and artist must reach neither source, although the library
      // knows that path under another title.
      EXPECT_FALSE(logs.contains("[LYRICS] Resolved song from")) << testCase.name;
    } else {
      EXPECT_TRUE(logs.contains(testCase.resolved)) << testCase.name;
    }
  }
}

TEST_F(LyricsHandlerTest, AnswersWithoutLyrics) {
  auto harness = makeHarness();
  // The song itself stays in the library; only its artist row is removed below, so the title can
  // be found but the artist cannot.
  addSong(*harness->store, "/Music/orphan.mp3", "Orphan", "Gone Artist", "Album", std::nullopt);
  {
    // An artist row that went missing behind the store's back (foreign keys off, as an older
    // library file could be).
    sqlite3* db = nullptr;
    // A second connection to the file that the harness's store is using. The foreign key setting
    // belongs to a connection, so turning it off here leaves the store's own unchanged.
    ASSERT_EQ(sqlite3_open((harness->home.dataHome() / "Marquelle" / "media.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA foreign_keys = OFF; DELETE FROM artists WHERE name = 'Gone Artist';", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  const fs::path folder = harness->home.root() / "Songs";
  fs::create_directories(folder);
  // A text file under a music name: it exists and lies in a location, but has no tags to read.
  fs::copy_file(testing::textFileNamedMp4(), folder / "notes.mp3");
  fs::copy_file(testing::taggedMp3(), folder / "tagged.mp3");
  harness->locations->addLocation(folder.string());
  // This name is proper UTF-8, where the last letter is the two bytes C3 A9. A case below spells
  // those bytes as escapes and must not reach this song.
  addSong(*harness->store, "/Music/Caf\u00e9.mp3", "Caf\u00e9", "Chanteuse", "Album", 100);

  struct Case {
    const char* name;
    MessageEnvelope request;
    std::string error;
  };
  // None of these requests has both title and artist, so each depends on its path, and each path
  // fails in another way. The NUL is added as a one-character std::string, because a plain literal
  // would end at it and the request would name the tagged file after all.
  const Case cases[] = {
      {"song whose artist row is missing", lyricsRequest("/Music/orphan.mp3", "", ""),
       "Could not determine song title and artist"},
      {"path outside every location, unknown to the library", lyricsRequest("/Nowhere/x.mp3", "Title only", ""),
       "Could not determine song title and artist"},
      {"a file whose tags cannot be read", lyricsRequest("/Songs/notes.mp3", "", "Artist only"),
       "Could not determine song title and artist"},
      // Texts that are no path's wire form name no file, neither in the library nor on disk.
      {"escapes spelling the UTF-8 of a library song's name", lyricsRequest("/Music/Caf\uEFC3\uEFA9.mp3", "Title only", ""),
       "Could not determine song title and artist"},
      {"a NUL, which would cut the path to a tagged file's",
       lyricsRequest(std::string("/Songs/tagged.mp3") + std::string(1, '\0') + ".txt", "", ""),
       "Could not determine song title and artist"},
  };
  for (const auto& testCase : cases) {
    const LyricsResponse response = answerOf(harness->dispatch(testCase.request));
    EXPECT_EQ(response.error_message(), testCase.error) << testCase.name;
    EXPECT_FALSE(response.has_synced()) << testCase.name;
    EXPECT_EQ(response.source(), "") << testCase.name;
  }
  // The library did find the song. The request still fails because the artist is unknown, and that
  // word is only for the log, never sent as a search term.
  EXPECT_TRUE(logs.contains("[LYRICS] Resolved song from DataStore: 'Orphan' by 'unknown'"));
  EXPECT_TRUE(logs.contains("[LYRICS] Metadata extraction failed for '/Songs/notes.mp3': "));
  // An incomplete key is refused before the service is asked, so none of the cases above may have
  // sent anything.
  EXPECT_TRUE(lrclib.requests().empty());

  // Neither request finds anything.
  lrclib.on("GET", "/api/get", ScriptedResponse::json("{}", 404));
  EXPECT_EQ(answerOf(harness->dispatch(lyricsRequest("", "Song", "Band"))).error_message(), "No lyrics found");
  // A 404 from /api/get is not the end: the search is tried as well, and only when it is empty too
  // is the answer "No lyrics found".
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(LyricsHandlerTest, FailuresAndMissingServicesAreAnswered) {
  {
    // Each harness in a block of its own is gone before the next is made. This one has no provider
    // manager; the next has a manager without LRCLib, which the client sees as an ordinary miss
    // and only the log explains.
    auto harness = makeHarness(/*configureLrclib=*/true, /*withProviders=*/false);
    EXPECT_EQ(answerOf(harness->dispatch(lyricsRequest("", "Song", "Band"))).error_message(),
              "No lyrics provider configured");
  }
  {
    auto harness = makeHarness(/*configureLrclib=*/false);
    EXPECT_EQ(answerOf(harness->dispatch(lyricsRequest("", "Song", "Band"))).error_message(), "No lyrics found");
    EXPECT_TRUE(logs.contains("[LYRICS] No LRCLib provider configured"));
  }
  auto harness = makeHarness();
  // A 500 is a failure of the service and is reported with its cause, unlike the 404 that counts
  // as nothing found.
  lrclib.on("GET", "/api/get", ScriptedResponse::json("{}", 500));
  const LyricsResponse failed = answerOf(harness->dispatch(lyricsRequest("", "Song", "Band")));
  EXPECT_EQ(failed.error_message(), "Lyrics search failed: Service unavailable: HTTP 500");
  EXPECT_TRUE(logs.contains("[LYRICS] Lyrics search failed: Service unavailable: HTTP 500"));
  EXPECT_EQ(failed.synced_lines_size(), 0);
  EXPECT_EQ(failed.plain_lyrics(), "");
  EXPECT_EQ(failed.source(), "");

  // A client that has not logged in reaches neither the library nor the service.
  lrclib.clearRequests();
  // makeHarness logged in only the default client, so this id has no session. Title and artist are
  // complete, so but for the login check the request would go out to the service.
  const LyricsResponse refused =
      answerOf(harness->dispatch(lyricsRequest("/Music/x.mp3", "Song", "Band"), "stranger"));
  EXPECT_EQ(refused.error_message(), "Authentication required");
  EXPECT_TRUE(lrclib.requests().empty());
}

TEST_F(LyricsHandlerTest, LookUpsInFlightAreBounded) {
  auto harness = makeHarness();
  ScriptedResponse slow = ScriptedResponse::json(kSyncedReply);
  // Keeps the look-ups unanswered long enough for the extra request below to arrive while all the
  // places are taken.
  slow.delay = std::chrono::milliseconds(200);
  lrclib.on("GET", "/api/get", slow);

  std::vector<std::future<std::optional<MessageEnvelope>>> waiting;
  // Takes exactly as many places as there are. The titles differ so that no look-up can be
  // answered from another's cached result.
  for (std::size_t i = 0; i < LyricsConcern::kMaxLookupsInFlight; ++i) {
    MessageEnvelope envelope = lyricsRequest("", fmt::format("Song {}", i), "Band");
    envelope.set_request_id(fmt::format("request-{}", i));
    envelope.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
    // Goes to the router directly, because dispatch waits for its answer and the look-ups would
    // then run one after another. The future lets the loop go on at once and collects the answer
    // later. Request id and message type are set by hand above for the same reason.
    waiting.push_back(boost::asio::co_spawn(harness->io, harness->router.routeMessage(envelope, harness->context()),
                                            boost::asio::use_future));
  }
  // Makes sure that the look-ups are under way before the extra one is sent.
  ASSERT_TRUE(lrclib.waitForRequests(1));
  // The request over the limit is refused at once with an error the client can show; it does not
  // wait for a place.
  EXPECT_EQ(answerOf(harness->dispatch(lyricsRequest("", "One more", "Band"))).error_message(),
            "Lyrics search failed: too many lyrics look-ups in progress; try again shortly");
  // The refusal must not disturb the look-ups already accepted. Waiting for each answer also frees
  // the places that the next request needs.
  for (auto& answer : waiting) EXPECT_EQ(answerOf(answer.get()).synced_lines_size(), 2);
  // Once they are done, look-ups are taken again.
  EXPECT_EQ(answerOf(harness->dispatch(lyricsRequest("", "One more", "Band"))).error_message(), "");
}

TEST(LyricsResponseTest, SyncedAndPlainText) {
  struct Case {
    const char* name;
    LyricsResult result;
    bool hasSynced;
    int lines;
    std::string plain;
  };
  // The values are synced text, plain text and source. Whether a response counts as synced depends
  // on the text being non-empty, not on the lines read from it: the second case has text without a
  // single timed line and still gives true with 0 lines, while an empty string gives false.
  // Missing plain text becomes an empty field.
  const Case cases[] = {
      {"empty synced text and plain text", {"", "words", "lrclib"}, false, 0, "words"},
      {"synced text without a timed line", {"[ti:Song]\nno tag here", std::nullopt, "lrclib"}, true, 0, ""},
      {"synced and plain text both kept", {"[00:12.34]Hello", "Hello", "lrclib"}, true, 1, "Hello"},
      {"neither", {std::nullopt, std::nullopt, "lrclib"}, false, 0, ""},
  };
  for (const auto& testCase : cases) {
    // Builds the response from a result alone, so neither harness nor service is needed here.
    const LyricsResponse response = LyricsConcern::makeLyricsResponse(testCase.result);
    EXPECT_EQ(response.has_synced(), testCase.hasSynced) << testCase.name;
    EXPECT_EQ(response.synced_lines_size(), testCase.lines) << testCase.name;
    EXPECT_EQ(response.plain_lyrics(), testCase.plain) << testCase.name;
    EXPECT_EQ(response.source(), "lrclib") << testCase.name;
    EXPECT_EQ(response.error_message(), "") << testCase.name;
  }
}

}  // namespace
}  // namespace marquelle
