/*
 * Checks the lyrics look-up of ProviderManager from end to end: cache first, then LRCLib's exact
 * match, then its search, and last the cache write. Tests script the two paths, run lookUp and
 * compare the result with the requests, log lines, cache files and limiter sleeps. Unlike the film
 * and show look-ups, one that fails at the service throws to the caller. The fake clock records
 * waits, so the limiter can be observed without real delays.
 */
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ProviderTestSupport.h"
#include "providers/MetadataProviderError.h"
#include "providers/ProviderManager.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedResponse;

constexpr const char* kSynced = R"({"syncedLyrics":"[00:12.34]Hello","plainLyrics":"Hello"})";

class LyricsLookupTest : public ::testing::Test {
 protected:
  // The clock handed over here is the one the tests later ask for its sleeps, so the manager's
  // limiters and the checks see the same time.
  LyricsLookupTest() {
    services.configure(*home.defaults());
    ProviderManager::Options options;
    options.httpClient = services.http;
    options.clock = clock;
    manager = std::make_unique<ProviderManager>(home.defaults(), home.root() / "metadata-cache", options);
  }

  // The id is fixed, so that a test can remove the entry again. The key is empty: LRCLib is looked
  // up without one.
  void configureLrclib() { manager->addProvider({kLrclibId, ProviderType::lrclib, ""}); }

  void reply(const std::string& path, std::string body, int status = 200) {
    services.server.on("GET", path, ScriptedResponse::json(std::move(body), status));
  }

  // Path and query in order of arrival, which shows whether the search followed the exact look-up
  // or was skipped.
  std::vector<std::string> targets() const {
    std::vector<std::string> result;
    for (const auto& request : services.server.requests()) result.push_back(request.target);
    return result;
  }

  // Album and duration are absent unless given, which leaves them out of the request, and the
  // album's place in the key empty.
  std::optional<LyricsResult> lookUp(const std::string& title, const std::string& artist,
                                     std::optional<std::string> album = std::nullopt,
                                     std::optional<double> duration = std::nullopt) {
    return manager->searchLyricsHybrid(title, artist, album, duration);
  }

  fs::path entryFile(const std::string& key) { return manager->metadataCache().cacheFilePath(key); }

  static constexpr const char* kLrclibId = "00000000-0000-4000-8000-00000000000C";

  // The manager is declared last and so destroyed first, before the clock, server and home folder
  // it was built with.
  testing::TempHome home;
  testing::LogCapture logs;
  testing::FakeServices services;
  std::shared_ptr<testing::FakeLimiterClock> clock = std::make_shared<testing::FakeLimiterClock>();
  std::unique_ptr<ProviderManager> manager;
};

// The key is "lyrics-<artist>-<title>-<album>" in lower case. This test varies one part at a time
// to show what belongs to it.
TEST_F(LyricsLookupTest, ExactMatchIsCachedAndTheSecondLookUpAsksNobody) {
  configureLrclib();
  reply("/api/get", kSynced);

  const auto first = lookUp("Hello", "The Band", "First Album", 215.9);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (LyricsResult{"[00:12.34]Hello", "Hello", "lrclib"}));
  // One request is enough: an exact match with lyrics makes the search unnecessary.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/api/get?artist_name=The%20Band&track_name=Hello&album_name=First%20Album&duration=215"}));
  EXPECT_TRUE(logs.contains("[LYRICS] Cached lyrics for 'Hello' by 'The Band' (synced: true)"));
  EXPECT_TRUE(fs::exists(entryFile("lyrics-the band-hello-first album")));
  EXPECT_EQ(clock->sleeps().size(), 0u);  // the first token was in the bucket

  // The artist differs only in letter case and the duration is not part of the key: a cache hit.
  services.server.clearRequests();
  // The duration is 100 here against 215.9 above, and the stored lyrics are still returned.
  EXPECT_EQ(lookUp("Hello", "THE BAND", "First Album", 100), first);
  EXPECT_TRUE(services.server.requests().empty());
  EXPECT_TRUE(logs.contains("[LYRICS] Cache hit for lyrics search: 'Hello' by 'THE BAND'"));

  // Without the album the key differs: the service is asked again.
  EXPECT_TRUE(lookUp("Hello", "The Band"));
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/get?artist_name=The%20Band&track_name=Hello"}));
  // An absent album leaves the last part empty, so the key ends in a dash and the entry lies
  // beside the one with the album.
  EXPECT_TRUE(fs::exists(entryFile("lyrics-the band-hello-")));
}

// The exact look-up and the search that follows it share one token. Two requests go out, but the
// log of sleeps shows a single wait.
TEST_F(LyricsLookupTest, NoExactMatchFallsBackToTheSearchWithOneLimiterWait) {
  configureLrclib();
  reply("/api/get", R"({"message":"not found"})", 404);
  reply("/api/search", R"([{"plainLyrics":"just words"}])");
  // Empty the bucket, so the look-up must wait for its one token.
  manager->rateLimiter(ProviderType::lrclib)->acquire();
  // The bucket holds two tokens and the fake clock has not moved, so these two calls empty it
  // without sleeping.
  manager->rateLimiter(ProviderType::lrclib)->acquire();

  const auto result = lookUp("Song", "Artist", std::string("Album"));
  EXPECT_EQ(result, (LyricsResult{std::nullopt, "just words", "lrclib"}));
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/get?artist_name=Artist&track_name=Song&album_name=Album",
                                                 "/api/search?track_name=Song&artist_name=Artist"}));
  // Had the search taken a token of its own, there would be two sleeps here.
  EXPECT_EQ(clock->sleeps().size(), 1u);
  EXPECT_TRUE(logs.contains("[LYRICS] Cached lyrics for 'Song' by 'Artist' (synced: false)"));
  EXPECT_TRUE(fs::exists(entryFile("lyrics-artist-song-album")));
}

TEST_F(LyricsLookupTest, NothingFoundIsNotCachedAndIsAskedAgain) {
  configureLrclib();
  reply("/api/get", "{}", 404);
  reply("/api/search", "[]");
  // The second round must again send both requests, which it would not do if the empty answer had
  // been stored.
  for (int round = 0; round < 2; ++round) {
    services.server.clearRequests();
    EXPECT_FALSE(lookUp("Unknown", "Nobody"));
    EXPECT_EQ(services.server.requests().size(), 2u);
  }
  // One line for each round, so the message is not held back the second time.
  EXPECT_EQ(logs.count("[LYRICS] No lyrics found for 'Unknown' by 'Nobody'"), 2u);
  EXPECT_FALSE(fs::exists(entryFile("lyrics-nobody-unknown-")));
}

// The cache is read before the configuration is looked at. Without a provider a new song gives an
// absent result and a log line, but one already stored is still found.
TEST_F(LyricsLookupTest, WithoutConfigurationOnlyTheCacheAnswers) {
  // The service would answer if it were asked, so the absent result comes from the missing
  // configuration.
  reply("/api/get", kSynced);
  logs.clear();
  EXPECT_FALSE(lookUp("Hello", "Band"));
  EXPECT_TRUE(services.server.requests().empty());
  EXPECT_TRUE(logs.contains("[LYRICS] No LRCLib provider configured"));

  configureLrclib();
  const auto found = lookUp("Hello", "Band");
  ASSERT_TRUE(found);
  // From here on just the file written by the look-up above can supply the lyrics.
  manager->removeProvider(kLrclibId);
  services.server.clearRequests();
  EXPECT_EQ(lookUp("Hello", "Band"), found);
  EXPECT_TRUE(services.server.requests().empty());
}

// Only a missing exact match leads on to the search. A server error ends the look-up at once,
// although the search is scripted and would reply.
TEST_F(LyricsLookupTest, AServiceFailureIsLoggedAndThrownWithoutASearch) {
  configureLrclib();
  reply("/api/get", "oops", 500);
  reply("/api/search", "[]");
  try {
    lookUp("Song", "Artist");
    ADD_FAILURE() << "no failure";
  } catch (const MetadataProviderError& error) {
    EXPECT_EQ(error.code(), MetadataProviderErrorCode::serviceUnavailable);
  }
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/get?artist_name=Artist&track_name=Song"}));
  // The failure is logged with song and artist before it reaches the caller, so the log holds it
  // even if the caller drops the exception.
  EXPECT_TRUE(logs.contains("[LYRICS] Lyrics search failed for 'Song' by 'Artist': Service unavailable: HTTP 500"));
}

TEST_F(LyricsLookupTest, AFailedCacheWriteIsLoggedAndTheLyricsStillReturned) {
  configureLrclib();
  reply("/api/get", kSynced);
  // A file where the entry's sub-folder belongs: the entry cannot be written.
  const fs::path file = entryFile("lyrics-band-hello-");
  // Creates the cache folder alone; the next line puts a plain file where the entry's sub-folder
  // would have to be made.
  fs::create_directories(file.parent_path().parent_path());
  std::ofstream(file.parent_path()) << "not a folder";
  // As film and show look-ups do: the answer LRCLib gave is returned, the failed write logged.
  const auto found = lookUp("Hello", "Band");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->syncedLyrics.has_value());
  EXPECT_TRUE(logs.contains("[LYRICS] Could not cache lyrics for 'Hello' by 'Band': "));
  // The failed write must not take the path of a service failure, which would log this line and
  // throw.
  EXPECT_FALSE(logs.contains("[LYRICS] Lyrics search failed"));
  EXPECT_EQ(services.server.requests().size(), 1u);
  // Nothing was kept, so the next look-up asks again.
  EXPECT_TRUE(lookUp("Hello", "Band").has_value());
  EXPECT_EQ(services.server.requests().size(), 2u);
}

// Each of the three texts is checked by itself and has its own message. The limit counts bytes and
// includes its end: three texts of exactly the greatest length are accepted together.
TEST_F(LyricsLookupTest, OverlongTextsAreRefusedBeforeAnyRequest) {
  configureLrclib();
  reply("/api/get", kSynced);
  // 102,400 bytes, far above the limit of 512 that the messages name.
  const std::string longText(100 * 1024, 'x');
  const std::string bound(ProviderManager::kMaxLyricsFieldBytes, 'y');
  const struct {
    std::string title, artist;
    std::optional<std::string> album;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {longText, "Band", std::nullopt, "The song title is too long to look up lyrics for (at most 512 bytes)"},
      {"Hello", longText, std::nullopt, "The artist name is too long to look up lyrics for (at most 512 bytes)"},
      {"Hello", "Band", longText, "The album title is too long to look up lyrics for (at most 512 bytes)"},
      {bound, bound, bound, ""},
  };
  for (const auto& test : cases) {
    services.server.clearRequests();
    // An empty refusal marks the accepted case. It must send exactly one request, which shows that
    // the long texts really reached the service.
    if (*test.refusal == '\0') {
      EXPECT_NO_THROW(lookUp(test.title, test.artist, test.album));
      EXPECT_EQ(services.server.requests().size(), 1u);
      continue;
    }
    try {
      lookUp(test.title, test.artist, test.album);
      ADD_FAILURE() << "accepted: " << test.refusal;
    } catch (const std::exception& error) {
      // The message is compared whole, so it also tells which of the three texts was refused.
      EXPECT_STREQ(error.what(), test.refusal);
    }
    EXPECT_TRUE(services.server.requests().empty()) << test.refusal;
  }
}

}  // namespace
}  // namespace marquelle
