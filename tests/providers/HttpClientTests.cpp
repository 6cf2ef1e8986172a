/*
 * Exercises the HTTP client against real local servers, covering URL building, certificate trust,
 * redirects, size limits, error texts and connection reuse. A test scripts replies by path, gives
 * the client a file with the certificates it should accept, and then looks at the response or at
 * the thrown HttpClientError. What the servers recorded matters as much as what the client
 * returned: the request lists show what was or was not sent, and the connection counts show reuse.
 * Query strings play no part in matching a scripted path.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProviderTestSupport.h"
#include "providers/HttpClient.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;

// A space becomes %20 and a literal plus becomes %2B, so the two cannot be confused by a server
// that reads plus as a space. The é yields two escapes because its UTF-8 bytes are encoded one by
// one. A path in the base, such as /3, is kept in front of the appended path.
TEST(HttpClient, QueryValuesArePercentEncodedWithSpaceAsPercent20) {
  EXPECT_EQ(percentEncodeQueryValue("Tom & Jerry+1/2 ?é"), "Tom%20%26%20Jerry%2B1%2F2%20%3F%C3%A9");
  EXPECT_EQ(makeHttpsURL("https://h.test/3", "/search/movie", {{"query", "a b"}, {"year", "1999"}}),
            "https://h.test/3/search/movie?query=a%20b&year=1999");
  EXPECT_EQ(makeHttpsURL("https://h.test", "", {}), "https://h.test");
  // Each of these gives an empty optional instead of a URL. The last is https but already has a
  // query, which would clash with the path and parameters added behind it.
  const char* refused[] = {"http://h.test", "ftp://h.test", "not a url", "", "https://", "https://h.test/?x=1"};
  for (const auto* base : refused) EXPECT_FALSE(makeHttpsURL(base, "/p", {}).has_value()) << "[" << base << "]";
}

TEST(HttpClient, TrustsOnlyTheGivenCertificate) {
  FakeHttpServer server(FakeHttpServer::Scheme::https);
  server.on("GET", "/ok", ScriptedResponse::json(R"({"a":1})"));
  HttpClient::Options options;
  options.caCertificateFile = server.certificateFile();
  const HttpClient trusting(options);
  const auto response = trusting.get({server.baseUrl() + "/ok", {{"X-Test", "1"}}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"a":1})");
  EXPECT_EQ(server.requests().at(0).header("X-Test"), "1");

  const HttpClient systemStore;  // the self-signed test certificate is not trusted there
  // With no certificate file given, the same address that just worked fails in the TLS handshake
  // and throws.
  EXPECT_THROW(systemStore.get({server.baseUrl() + "/ok"}), HttpClientError);
}

TEST(HttpClient, RefusesPlainHttpAlsoAfterARedirect) {
  FakeHttpServer plain(FakeHttpServer::Scheme::http);
  // A working reply is scripted here so that a client that did follow the redirect would succeed
  // and leave a recorded request.
  plain.on("GET", "/x", ScriptedResponse::json("{}"));
  FakeHttpServer secure(FakeHttpServer::Scheme::https);
  ScriptedResponse redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", plain.baseUrl() + "/x"}};
  secure.on("GET", "/moved", redirect);
  // Copies the 302 status and replaces only the target, this time with a relative path that stays
  // on the HTTPS server.
  ScriptedResponse internal = redirect;
  internal.headers = {{"Location", "/ok"}};
  secure.on("GET", "/internal", internal);
  secure.on("GET", "/ok", ScriptedResponse::json("{}"));
  HttpClient::Options options;
  options.caCertificateFile = secure.certificateFile();
  const HttpClient client(options);

  try {
    client.get({plain.baseUrl() + "/x"});
    // FAIL records the failure and returns from the test, so the handler below does not swallow
    // it.
    FAIL() << "plain http was sent";
  } catch (const HttpClientError& error) {
    EXPECT_EQ(error.code(), HttpClientErrorCode::insecureURL);
  }
  EXPECT_THROW(client.get({secure.baseUrl() + "/moved"}), HttpClientError);
  // Covers both attempts above: neither the direct call nor the redirected one got as far as the
  // plain server.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(client.get({secure.baseUrl() + "/internal"}).status, 200);  // https to https is followed
}

// The redirect leads to a second server on its own port, under the name localhost. The request
// itself must be followed there, but the Authorization header may only reach the origin.
TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherHost) {
  FakeHttpServer origin(FakeHttpServer::Scheme::https);
  FakeHttpServer other(FakeHttpServer::Scheme::https);
  other.on("GET", "/landed", ScriptedResponse::json("{}"));
  ScriptedResponse redirect;
  redirect.status = 301;
  redirect.headers = {{"Location", "https://localhost:" + std::to_string(other.port()) + "/landed"}};
  origin.on("GET", "/start", redirect);
  const auto bundle = std::filesystem::path(::testing::TempDir()) / "two-test-certificates.pem";
  // Both certificates are needed, as otherwise the second handshake would fail and the header
  // check would never be reached. The temporary stream closes at the end of this statement, so the
  // file is complete before the client uses it.
  std::ofstream(bundle) << origin.certificatePem() << other.certificatePem();
  HttpClient::Options options;
  options.caCertificateFile = bundle;
  const HttpClient client(options);

  EXPECT_EQ(client.get({origin.baseUrl() + "/start", {{"Authorization", "Bearer secret"}}}).status, 200);
  // Has to be fatal, since the next line indexes the first request.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization").has_value());
  EXPECT_EQ(origin.requests().at(0).header("Authorization"), "Bearer secret");
}

// 5000 bytes against a limit of 4096 must raise an error with its own code, not hand back a
// shortened body.
TEST(HttpClient, BoundsTheResponseBody) {
  FakeHttpServer server(FakeHttpServer::Scheme::https);
  server.on("GET", "/big", ScriptedResponse::json(std::string(5000, 'x')));
  HttpClient::Options options;
  options.caCertificateFile = server.certificateFile();
  options.maxResponseBytes = 4096;
  const HttpClient client(options);
  try {
    client.get({server.baseUrl() + "/big"});
    FAIL() << "no limit";
  } catch (const HttpClientError& error) {
    EXPECT_EQ(error.code(), HttpClientErrorCode::responseTooLarge);
  }
}

// Some services take their key in the query string, so an error text that quoted the URL would
// carry the key into logs and messages. The server drops the connection to provoke such an error.
TEST(HttpClient, TransportFailureNeverShowsTheAddress) {
  FakeHttpServer server(FakeHttpServer::Scheme::https);
  ScriptedResponse drop;
  drop.dropConnection = true;
  server.on("GET", "/", drop);
  HttpClient::Options options;
  options.caCertificateFile = server.certificateFile();
  const HttpClient client(options);
  try {
    client.get({server.baseUrl() + "/?apikey=very-secret"});
    FAIL() << "no failure";
  } catch (const HttpClientError& error) {
    EXPECT_EQ(error.code(), HttpClientErrorCode::transportFailed);
    EXPECT_EQ(std::string(error.what()).find("very-secret"), std::string::npos) << error.what();
  }
}

// A scan asks the same services again and again: each service host keeps one connection (one TCP
// connection, one TLS handshake) open from one request to the next.
TEST(HttpClient, KeepsOneConnectionPerHostOpenBetweenRequests) {
  FakeHttpServer films(FakeHttpServer::Scheme::https);
  FakeHttpServer lyrics(FakeHttpServer::Scheme::https);
  films.on("GET", "/search", ScriptedResponse::json(R"({"results":[]})"));
  lyrics.on("GET", "/get", ScriptedResponse::json(R"({"plainLyrics":""})"));
  ScriptedResponse drop;
  drop.dropConnection = true;
  films.on("GET", "/drop", drop);
  // Both test certificates in one trust file.
  testing::TempHome home;
  const std::filesystem::path trusted = home.root() / "trusted.pem";
  std::ofstream(trusted) << films.certificatePem() << lyrics.certificatePem();
  HttpClient::Options options;
  options.caCertificateFile = trusted;
  const HttpClient client(options);

  // Alternating between the hosts matters: the connection to one must survive a request to the
  // other. Four requests each over a single connection show that it does.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(client.get({films.baseUrl() + "/search?query=" + std::to_string(i)}).status, 200);
    EXPECT_EQ(client.get({lyrics.baseUrl() + "/get?track=" + std::to_string(i)}).status, 200);
  }
  EXPECT_EQ(films.requests().size(), 4u);
  EXPECT_EQ(films.connectionCount(), 1u);
  EXPECT_EQ(lyrics.connectionCount(), 1u);

  // A connection the service closes is replaced by a new one for the next request.
  EXPECT_THROW(client.get({films.baseUrl() + "/drop"}), HttpClientError);
  EXPECT_EQ(client.get({films.baseUrl() + "/search?query=again"}).status, 200);
  // The count is remembered instead of being compared with a fixed number; what matters is that it
  // grew after the drop and that the following request adds nothing to it.
  const std::size_t afterDrop = films.connectionCount();
  EXPECT_GT(afterDrop, 1u);
  EXPECT_EQ(client.get({films.baseUrl() + "/search?query=and-again"}).status, 200);
  EXPECT_EQ(films.connectionCount(), afterDrop);

  // Requests to one host at the same moment each have a connection; all are answered, and one
  // connection stays open for the next request. Only one is kept per host, so each overlap closes the
  // others and the next overlap opens new ones: how many a burst opens depends on how the threads
  // interleave, at most one a request.
  std::vector<std::thread> threads;
  // Atomic because four threads raise it while sharing one client.
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (client.get({lyrics.baseUrl() + "/get?track=x"}).status == 200) ++answered;
      }
    });
  }
  // Joining comes before the counts are read, and the threads use locals of this test by
  // reference, so they must finish before it returns.
  for (std::thread& thread : threads) thread.join();
  // 4 threads times 5 requests; a lost or failed answer would leave the sum below 20.
  EXPECT_EQ(answered.load(), 20);
  const std::size_t beforeBurst = 1;  // the one kept from the sequential requests above
  // The upper bound is 1 + 20 = 21, reached only if every request in the burst had to open its own
  // connection.
  EXPECT_LE(lyrics.connectionCount(), beforeBurst + 20u);
  const std::size_t before = lyrics.connectionCount();
  EXPECT_EQ(client.get({lyrics.baseUrl() + "/get?track=last"}).status, 200);
  // An unchanged count shows that a connection left over from the burst was still open and was
  // used again.
  EXPECT_EQ(lyrics.connectionCount(), before);
}

}  // namespace
}  // namespace marquelle
