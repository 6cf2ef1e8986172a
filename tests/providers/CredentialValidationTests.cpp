/*
 * Checks how credentials typed or pasted by a user are cleaned up and judged, first as pure text
 * and then against a scripted local server. The text tests go through tables of inputs and
 * expected answers without any network. The validator tests script a reply for a path, run one
 * check, and compare both the verdict and the message; some also read back the recorded request to
 * see what was really sent. Failures are expected as ordinary results with valid set to false, not
 * as exceptions, even when no connection can be made.
 */
#include <gtest/gtest.h>

#include "ProviderTestSupport.h"
#include "providers/CredentialValidation.h"

namespace marquelle {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;
namespace form = credentialForm;

// The scheme word is removed in any letter case along with the spaces after it, but a lone
// "Bearer" has nothing following it and stays as it is. Keys are letters and digits, 28 to 40
// characters long, so 27 and 41 mark the two edges. The accented case has 29 characters but 58
// UTF-8 bytes, so counting bytes would wrongly refuse it.
TEST(CredentialForm, TMDBCredentialsAreNormalisedAndClassified) {
  EXPECT_EQ(form::normalizeTMDBToken(" \n BEARER   abc.def \n"), "abc.def");
  EXPECT_EQ(form::normalizeTMDBToken("Bearer"), "Bearer");
  // 3 + 197 gives 200 characters, far beyond the key range, so this text can only pass as a read
  // access token.
  const std::string token = "eyJ" + std::string(197, 'a');
  struct Case {
    std::string text;
    TMDBCredentialKind kind;
  } cases[] = {
      {std::string(32, 'a'), TMDBCredentialKind::v3APIKey},
      {std::string(28, '1'), TMDBCredentialKind::v3APIKey},
      {std::string(40, 'b'), TMDBCredentialKind::v3APIKey},
      {std::string(27, 'a'), TMDBCredentialKind::unrecognized},
      {std::string(41, 'a'), TMDBCredentialKind::unrecognized},
      {"aaaaaaaaaaaaaaaa-aaaaaaaaaaaaaaa", TMDBCredentialKind::unrecognized},  // 16 + "-" + 15
      {"ééééééééééééééééééééééééééééé", TMDBCredentialKind::v3APIKey},  // 29 letters, not ASCII
      {token, TMDBCredentialKind::readAccessToken},
      {"Bearer " + token, TMDBCredentialKind::readAccessToken},
      {"eyJ" + std::string(27, 'a'), TMDBCredentialKind::v3APIKey},  // short: judged as a key
      {"", TMDBCredentialKind::unrecognized},
  };
  for (const auto& c : cases) EXPECT_EQ(form::classifyTMDBCredential(c.text), c.kind) << c.text;
}

// The result keeps two situations apart: no value means the text holds no apikey parameter, while
// an empty string means the parameter is there with nothing in it. The parameter name matches in
// any letter case, the value is percent-decoded (k%2B1 becomes k+1), and a bare word that merely
// contains "apikey" is not taken for an address.
TEST(CredentialForm, OMDBKeysAreTakenFromPastedAddresses) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
  } cases[] = {
      {"abc123", std::nullopt},
      {"  https://www.omdbapi.com/?i=tt1&apiKey=k%2B1  ", "k+1"},
      {"www.omdbapi.com/?APIKEY=abc&x=1", "abc"},
      {"?apikey=abc", "abc"},
      {"https://www.omdbapi.com/?apikey=", ""},
      {"https://www.omdbapi.com/?apikey", ""},
      {"https://www.omdbapi.com/?i=tt1", std::nullopt},
      {"myapikey", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(form::extractAPIKey(c.text), c.key) << c.text;
}

TEST(CredentialForm, KeysAreMaskedAndBodiesPreviewed) {
  EXPECT_EQ(form::maskedKey(""), "");
  // Up to eight characters, showing four at each end would reveal the whole key, so everything is
  // masked.
  EXPECT_EQ(form::maskedKey("12345678"), "********");
  // Nine characters leave only the 5 hidden, yet four bullets replace it, so the mask does not
  // mirror the number of hidden characters.
  EXPECT_EQ(form::maskedKey("123456789"), "1234\u2022\u2022\u2022\u20226789");
  EXPECT_EQ(form::responseBodyPreview("", 300), "<empty>");
  // CR and LF each turn into a space, which gives the two spaces in the middle; the outer blanks
  // are trimmed.
  EXPECT_EQ(form::responseBodyPreview(" a\r\nb ", 300), "a  b");
  const std::string body(301, 'x');
  // One character over the limit is enough to cut. The ellipsis comes on top of the 300 kept
  // characters and is not counted among them.
  const std::string preview = form::responseBodyPreview(body, 300);
  EXPECT_EQ(preview.substr(0, 300), std::string(300, 'x'));
  EXPECT_EQ(preview.substr(300), "\u2026");
}

// Points all four services at one HTTPS server, so replies are told apart by path alone. The
// client has to be given the server's certificate, or every check would end as a transport
// failure. Members are destroyed in reverse order, so the validator goes before the server it
// talks to.
class CredentialValidatorTest : public ::testing::Test {
 protected:
  CredentialValidatorTest() : server_(FakeHttpServer::Scheme::https) {
    HttpClient::Options options;
    options.caCertificateFile = server_.certificateFile();
    ProviderEndpoints endpoints;
    endpoints.tmdbService = endpoints.omdbService = endpoints.lastfmService = endpoints.lrclibService =
        server_.baseUrl();
    validator_ = std::make_unique<CredentialValidator>(std::make_shared<HttpClient>(options), endpoints);
  }

  FakeHttpServer server_;
  std::unique_ptr<CredentialValidator> validator_;
};

// Only status 200 together with a JSON boolean true is accepted: the string "yes" and a 201 with a
// good payload both fail. On a 401 the service's own message is used after trimming, with a fixed
// text when there is none.
TEST_F(CredentialValidatorTest, TMDBAnswersAreJudgedByStatusAndPayload) {
  struct Case {
    ScriptedResponse reply;
    CredentialCheckResult result;
  } cases[] = {
      {ScriptedResponse::json(R"({"success":true})"), {true, "API token validated successfully"}},
      {ScriptedResponse::json(R"({"status_message":"  Bad token. "})", 401), {false, "Bad token."}},
      {ScriptedResponse::text("", 401), {false, "TMDB rejected the API token (HTTP 401)"}},
      {ScriptedResponse::json(R"({"success":false})"),
       {false, "TMDB returned an unexpected validation response. Check console logs."}},
      {ScriptedResponse::text("<html>ok</html>"),
       {false, "TMDB returned an unexpected validation response. Check console logs."}},
      {ScriptedResponse::json(R"({"success":"yes"})"),
       {false, "TMDB returned an unexpected validation response. Check console logs."}},
      {ScriptedResponse::json(R"({"success":true})", 201), {false, "Validation failed with HTTP 201"}},
      {ScriptedResponse::text("", 500), {false, "Validation failed with HTTP 500"}},
  };
  for (const auto& c : cases) {
    // Scripting the same path again puts the new reply in force for the next check.
    server_.on("GET", "/3/authentication", c.reply);
    EXPECT_EQ(validator_->validateTMDBToken("Bearer tok"), c.result) << c.reply.body;
  }
  const auto requests = server_.requests();
  // The input already carried the scheme, so a single "Bearer" here shows that it is stripped
  // before the header is built.
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests.back().header("Accept"), "application/json");
  EXPECT_EQ(validator_->validateTMDBToken(" \n "), (CredentialCheckResult{false, "API token is empty"}));
  // The earlier list is a copy, so equal sizes prove that a blank token is refused without sending
  // a request.
  EXPECT_EQ(server_.requests().size(), requests.size());
}

TEST_F(CredentialValidatorTest, OMDBLastFmAndLRCLibAnswers) {
  server_.on("GET", "/", ScriptedResponse::json(R"({"Response":"False","Error":"Invalid API key!"})", 401));
  EXPECT_EQ(validator_->validateOMDBKey(" k "), (CredentialCheckResult{false, "Invalid API key!"}));
  // Unlike the TMDB token, this key is not trimmed: its blanks reach the service as %20.
  EXPECT_EQ(server_.requests().back().query(), "apikey=%20k%20&s=The%20Matrix&type=movie");
  server_.on("GET", "/", ScriptedResponse::json(R"({"Response":"True"})"));
  EXPECT_TRUE(validator_->validateOMDBKey("k").valid);
  server_.on("GET", "/", ScriptedResponse::json(R"({"Error":"x"})"));
  EXPECT_FALSE(validator_->validateOMDBKey("k").valid);

  server_.on("GET", "/2.0/", ScriptedResponse::json(R"({"error":10})", 403));
  // Without a message in the reply a fixed text is used; the next case shows the service's own
  // wording taking precedence.
  EXPECT_EQ(validator_->validateLastFmKey("k"), (CredentialCheckResult{false, "Invalid API key"}));
  server_.on("GET", "/2.0/", ScriptedResponse::json(R"({"error":10,"message":"Invalid API key - bad"})", 403));
  EXPECT_EQ(validator_->validateLastFmKey("k").message, "Invalid API key - bad");
  // Neither an HTML page nor JSON that is not the service's answer accepts a key.
  server_.on("GET", "/2.0/", ScriptedResponse::text("<html></html>"));
  EXPECT_FALSE(validator_->validateLastFmKey("k").valid);
  server_.on("GET", "/2.0/", ScriptedResponse::json(R"({})"));
  EXPECT_FALSE(validator_->validateLastFmKey("k").valid);
  server_.on("GET", "/2.0/", ScriptedResponse::json(R"({"artist":{"name":"Radiohead"}})"));
  EXPECT_TRUE(validator_->validateLastFmKey("k").valid);

  server_.on("GET", "/api/search", ScriptedResponse::json("[]"));
  // An empty result list still counts as available, since the question is whether the service
  // answers, not what it finds.
  EXPECT_EQ(validator_->checkLRCLibAvailability(), (CredentialCheckResult{true, "LRCLib service is available"}));
  EXPECT_EQ(server_.requests().back().query(), "track_name=Test");
  server_.on("GET", "/api/search", ScriptedResponse::text("", 503));
  EXPECT_EQ(validator_->checkLRCLibAvailability(), (CredentialCheckResult{false, "LRCLib returned HTTP 503"}));
}

// The two addresses fail at different stages. The https one is well formed but no server is
// expected on port 1, so connecting fails and the error becomes a message. The http one is refused
// while the URL is built, before any connection is tried.
TEST_F(CredentialValidatorTest, TransportFailuresAreFailedChecks) {
  ProviderEndpoints endpoints;
  endpoints.tmdbService = "https://127.0.0.1:1";
  endpoints.omdbService = "http://127.0.0.1:1";
  const CredentialValidator unreachable(std::make_shared<HttpClient>(), endpoints);
  EXPECT_FALSE(unreachable.validateTMDBToken("tok").valid);
  EXPECT_FALSE(unreachable.validateTMDBToken("tok").message.empty());
  EXPECT_EQ(unreachable.validateOMDBKey("k"), (CredentialCheckResult{false, "Failed to build validation URL"}));
}

}  // namespace
}  // namespace marquelle
