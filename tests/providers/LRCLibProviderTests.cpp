/*
 * Checks LRCLibProvider on its own, without ProviderManager, its cache or its limiter. A test
 * scripts a reply for the exact look-up or the search, calls the client and compares the request
 * sent, the lyrics returned, the warning logged or the error thrown. The two calls treat trouble
 * differently: the exact look-up turns a 404 or an unreadable body into an absent result, while
 * the search throws for both. The last test reads the service address and user agent from the
 * settings, without a server.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ProviderTestSupport.h"
#include "platform/UserDefaults.h"
#include "providers/JsonDecoding.h"
#include "providers/LRCLibProvider.h"
#include "providers/MetadataProviderError.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using testing::ScriptedResponse;

constexpr const char* kUserAgent = "Marquelle/1.0 (help@marquelle.test)";

class LRCLibProviderTest : public ::testing::Test {
 protected:
  // Builds a new provider at each call, all of them over the same HTTP client. Tests that make
  // several look-ups keep one in a local variable.
  LRCLibProvider client() const { return LRCLibProvider(services.endpoints.lrclibService, kUserAgent, services.http); }

  // The path is matched without the query, and a second call for the same path replaces the reply,
  // so one test can run through several replies.
  void reply(const std::string& path, std::string body, int status = 200) {
    services.server.on("GET", path, ScriptedResponse::json(std::move(body), status));
  }

  // Gives an empty string when nothing was sent, because back() on an empty vector is undefined. A
  // missing request then shows up as a failed comparison.
  std::string lastTarget() const {
    const auto requests = services.server.requests();
    return requests.empty() ? std::string() : requests.back().target;
  }

  testing::LogCapture logs;
  testing::FakeServices services;
};

// The table covers the optional items. An album is sent unless absent or empty. A duration must be
// finite, above zero and within range, and is then cut to whole seconds: 215.9 goes out as 215.
// The check comes before the cut, so 0.99 is sent as 0 while 0.0 is left out.
TEST_F(LRCLibProviderTest, ExactLookUpQueryItemsAndHeaders) {
  reply("/api/get", R"({"syncedLyrics":null,"plainLyrics":"la"})");
  const auto lrclib = client();
  // Infinity, 1e300 and NaN have no integer form, and converting them in C++ is undefined, so the
  // client has to drop them first.
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<std::string> album;
    std::optional<double> duration;
    std::string query;
  };
  const Case cases[] = {
      {"Album", 215.9, "artist_name=The%20Artist&track_name=A%20%26%20B%2BC&album_name=Album&duration=215"},
      {"", 0.0, "artist_name=The%20Artist&track_name=A%20%26%20B%2BC"},
      {std::nullopt, -3.0, "artist_name=The%20Artist&track_name=A%20%26%20B%2BC"},
      {std::nullopt, std::nullopt, "artist_name=The%20Artist&track_name=A%20%26%20B%2BC"},
      {std::nullopt, 0.99, "artist_name=The%20Artist&track_name=A%20%26%20B%2BC&duration=0"},
      {std::nullopt, infinity, "artist_name=The%20Artist&track_name=A%20%26%20B%2BC"},
      {std::nullopt, 1e300, "artist_name=The%20Artist&track_name=A%20%26%20B%2BC"},
      {std::nullopt, std::nan(""), "artist_name=The%20Artist&track_name=A%20%26%20B%2BC"},
  };
  for (const auto& testCase : cases) {
    // The title holds a space, an ampersand and a plus sign. They must arrive as %20, %26 and %2B,
    // or the query would split at the ampersand and the plus could be read as a space.
    const auto result = lrclib.searchExact("A & B+C", "The Artist", testCase.album, testCase.duration);
    ASSERT_TRUE(result);
    EXPECT_EQ(lastTarget(), "/api/get?" + testCase.query);
  }
  // The headers are checked on the last request of the table.
  const auto request = services.server.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("User-Agent"), kUserAgent);
  EXPECT_EQ(request.header("Accept"), "application/json");

  // Title and artist always go, even empty.
  lrclib.searchExact("", "", std::nullopt, std::nullopt);
  EXPECT_EQ(lastTarget(), "/api/get?artist_name=&track_name=");
  // Nine look-ups, one TLS connection kept open between them.
  EXPECT_EQ(services.server.requests().size(), 9u);
  // The provider is kept in one variable and the HTTP client is shared, so the connection is used
  // again instead of being opened nine times.
  EXPECT_EQ(services.server.connectionCount(), 1u);
}

TEST_F(LRCLibProviderTest, SearchQueryPutsTheTitleFirst) {
  reply("/api/search", "[]");
  // An empty list is a valid reply that holds no hit: the result is absent and the log says so,
  // with no error thrown.
  EXPECT_FALSE(client().searchFallback("Song", "Band"));
  EXPECT_EQ(lastTarget(), "/api/search?track_name=Song&artist_name=Band");
  EXPECT_EQ(services.server.requests().back().header("User-Agent"), kUserAgent);
  EXPECT_TRUE(logs.contains("[LYRICS] No search results for 'Song' by 'Band'"));
}

TEST_F(LRCLibProviderTest, ExactLookUpReplies) {
  const auto lrclib = client();
  // Repeats the same call, so that the scripted reply is the one thing that changes between the
  // checks.
  const auto exact = [&] { return lrclib.searchExact("Song", "Band", std::nullopt, std::nullopt); };

  reply("/api/get", R"({"id":7,"trackName":"Song","artistName":"Band","albumName":null,"duration":215.0,)"
                    R"("syncedLyrics":"[00:01.00]la","plainLyrics":"la"})");
  EXPECT_EQ(exact(), (LyricsResult{"[00:01.00]la", "la", "lrclib"}));

  reply("/api/get", R"({"syncedLyrics":null,"plainLyrics":null})");
  // A match without lyrics is still a match: the result is present with both texts absent, unlike
  // the 404 below, which gives no result at all.
  EXPECT_EQ(exact(), (LyricsResult{std::nullopt, std::nullopt, "lrclib"}));

  reply("/api/get", R"({"message":"not found"})", 404);
  // Cleared so that the message found next belongs to this reply.
  logs.clear();
  EXPECT_FALSE(exact());
  EXPECT_TRUE(logs.contains("[LYRICS] No exact match for 'Song' by 'Band', trying search"));

  // A body that does not read as the expected reply gives nothing and a warning, never a failure.
  for (const char* body : {"not json", R"(["a list"])", R"({"duration":"215"})", R"({"plainLyrics":5})"}) {
    reply("/api/get", body);
    logs.clear();
    EXPECT_FALSE(exact()) << body;
    EXPECT_TRUE(logs.contains("[LYRICS] Failed to decode LRCLib get response for 'Song'")) << body;
  }
}

// Both calls must map these statuses alike. 503 counts as a rate limit, as 429 does, while 500 is
// a failed service. 201 and 302 are failures too: a success code other than 200 is not accepted,
// and the redirect is not followed.
TEST_F(LRCLibProviderTest, StatusMapping) {
  struct Case {
    int status;
    MetadataProviderErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {400, MetadataProviderErrorCode::parseError, "Bad request"},
      {429, MetadataProviderErrorCode::rateLimitExceeded, ""},
      {503, MetadataProviderErrorCode::rateLimitExceeded, ""},
      {500, MetadataProviderErrorCode::serviceUnavailable, "HTTP 500"},
      {201, MetadataProviderErrorCode::serviceUnavailable, "HTTP 201"},
      {302, MetadataProviderErrorCode::serviceUnavailable, "HTTP 302"},
  };
  const auto lrclib = client();
  for (const auto& testCase : cases) {
    for (const char* path : {"/api/get", "/api/search"}) {
      reply(path, "[]", testCase.status);
      try {
        if (std::string(path) == "/api/get") {
          lrclib.searchExact("Song", "Band", std::nullopt, std::nullopt);
        } else {
          lrclib.searchFallback("Song", "Band");
        }
        // Reached only if the call returned. An exception of another type is not caught below and
        // fails the test as well.
        ADD_FAILURE() << path << " " << testCase.status << " did not fail";
      } catch (const MetadataProviderError& error) {
        EXPECT_EQ(error.code(), testCase.code) << path << " " << testCase.status;
        EXPECT_EQ(error.message(), testCase.message) << path << " " << testCase.status;
      }
    }
  }
  // A 404 only fails the search.
  reply("/api/search", "[]", 404);
  try {
    lrclib.searchFallback("Song", "Band");
    ADD_FAILURE() << "search 404 did not fail";
  } catch (const MetadataProviderError& error) {
    EXPECT_EQ(error.code(), MetadataProviderErrorCode::notFound);
    EXPECT_EQ(error.message(), "Lyrics not found");
  }
}

TEST_F(LRCLibProviderTest, SearchChoosesTheFirstHitWithSyncedLyricsElseTheFirst) {
  const auto lrclib = client();
  reply("/api/search", R"([{"plainLyrics":"plain only"},{"syncedLyrics":"","plainLyrics":"empty synced"},)"
                       R"({"syncedLyrics":"[00:01.00]x","plainLyrics":"third"},{"syncedLyrics":"[00:02.00]y"}])");
  // The first hit has no synced text and the second an empty one, which counts as none, so the
  // third is chosen ahead of the fourth. Both texts come from that one hit.
  EXPECT_EQ(lrclib.searchFallback("S", "A"), (LyricsResult{"[00:01.00]x", "third", "lrclib"}));

  reply("/api/search", R"([{"trackName":"first"},{"plainLyrics":"second"}])");
  // With no synced text anywhere the first hit is taken as it stands, even though it has no lyrics
  // and the second has plain ones.
  EXPECT_EQ(lrclib.searchFallback("S", "A"), (LyricsResult{std::nullopt, std::nullopt, "lrclib"}));

  // An unreadable search reply is the reader's failure, passed on.
  for (const char* body : {"{}", R"([{"duration":"long"}])", "<html>"}) {
    reply("/api/search", body);
    EXPECT_THROW(lrclib.searchFallback("S", "A"), DecodingError) << body;
  }
}

TEST_F(LRCLibProviderTest, TransportFailuresAndBadAddresses) {
  services.server.on("GET", "/api/get", ScriptedResponse{.dropConnection = true});
  // A dropped connection reaches the caller as the HTTP client's own error, not as a
  // MetadataProviderError.
  EXPECT_THROW(client().searchExact("S", "A", std::nullopt, std::nullopt), HttpClientError);

  // The first address is well formed but uses plain http. It ends as an invalid URL like the other
  // two, not as a failed connection.
  for (const char* base : {"http://127.0.0.1:1", "not an address", "https://"}) {
    LRCLibProvider broken(base, kUserAgent, services.http);
    try {
      broken.searchFallback("S", "A");
      ADD_FAILURE() << base;
    } catch (const MetadataProviderError& error) {
      EXPECT_EQ(error.code(), MetadataProviderErrorCode::networkError) << base;
      EXPECT_EQ(error.message(), "Invalid URL") << base;
    }
  }
}

TEST(LRCLibEndpointsTest, AddressAndUserAgentFromTheSettings) {
  testing::TempHome home;
  auto& defaults = *home.defaults();
  // A fresh home has no settings, so these are the built-in values, with no contact in the user
  // agent.
  auto endpoints = ProviderEndpoints::fromDefaults(defaults);
  EXPECT_EQ(endpoints.lrclibService, "https://lrclib.net");
  EXPECT_EQ(endpoints.userAgent, "Marquelle/1.0");

  defaults.set(ProviderEndpoints::kLrclibServiceKey, std::string("https://lyrics.example.test/"));
  defaults.set(ProviderEndpoints::kSupportEmailKey, std::string("help@marquelle.test"));
  endpoints = ProviderEndpoints::fromDefaults(defaults);
  // The trailing slash is removed, so adding a path such as "/api/get" does not give a double
  // slash.
  EXPECT_EQ(endpoints.lrclibService, "https://lyrics.example.test");
  EXPECT_EQ(endpoints.userAgent, "Marquelle/1.0 (help@marquelle.test)");

  // A contact that would break the header is not sent.
  defaults.set(ProviderEndpoints::kSupportEmailKey, std::string("a@b.test\r\nX-Evil: 1"));
  EXPECT_EQ(ProviderEndpoints::fromDefaults(defaults).userAgent, "Marquelle/1.0");
}

}  // namespace
}  // namespace marquelle
