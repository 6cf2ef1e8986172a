// The fake server is checked with libcurl, the client the real code uses, so provider, lyrics
// and log-submission tests can rely on it behaving like a web service.
#include <curl/curl.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/FakeHttpServer.h"

namespace marquelle::testing {
namespace {

// `code` tells how the transfer went and `status` what the server answered: a 404 still comes with
// CURLE_OK, and a transfer that got no response leaves status at 0.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string error;
};

struct CurlOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string caFile;
  bool verify = true;
  long timeoutMs = 10000;
  bool forbidReuse = false;
};

// curl hands over data with no terminating zero, so the length decides what is appended. Returning
// any other count than the one received would make curl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One easy handle per call keeps the tests independent; `shared` lets a test reuse a connection.
CurlResult fetch(const std::string& url, const CurlOptions& options = {}, CURL* shared = nullptr) {
  CURL* curl = shared ? shared : curl_easy_init();
  CurlResult result;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* headerList = nullptr;
  for (const auto& header : options.headers) headerList = curl_slist_append(headerList, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  // curl keeps only a pointer to these bytes, so the body must outlive the transfer; `options`
  // does. A POST with an empty body still comes this way, with a size of 0.
  if (!options.body.empty() || options.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    // With the size given, curl does not look for a terminating zero, and a body that contains one
    // is sent whole.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  } else {
    // On a shared handle this undoes an earlier POST, and the null below clears an earlier method
    // name. Another method without a body, such as DELETE, runs as a GET with only the method word
    // changed.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method == "GET" ? nullptr : options.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  // Keeps curl from using signals for its timeouts, which matters because one test calls this from
  // a second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, options.forbidReuse ? 1L : 0L);
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verify ? 1L : 0L);
  // 2 requires the certificate to name the host in the URL; 0 skips that check.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verify ? 2L : 0L);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.error = errorBuffer;
  // curl does not copy the list, so it can be freed only once the transfer is over.
  curl_slist_free_all(headerList);
  // A shared handle stays open for its owner, along with the connection it holds for the next
  // call.
  if (!shared) curl_easy_cleanup(curl);
  return result;
}

TEST(FakeHttpServer, AnswersFromTheScriptAndRecordsRequests) {
  FakeHttpServer server;
  EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.on("GET", "/3/search/movie", ScriptedResponse::json(R"({"results":[]})"));
  server.on("POST", "/submit", [](const RecordedRequest& request) {
    return ScriptedResponse::text("got " + std::to_string(request.body.size()) + " bytes", 201);
  });

  // The route was registered without a query, so this also shows that the part after the question
  // mark plays no role in matching.
  auto search = fetch(server.baseUrl() + "/3/search/movie?query=Alien&year=1979",
                      {.headers = {"Authorization: Bearer secret-token", "X-Custom: one"}});
  ASSERT_EQ(search.code, CURLE_OK) << search.error;
  EXPECT_EQ(search.status, 200);
  EXPECT_EQ(search.body, R"({"results":[]})");

  const std::string payload(5000, 'x');  // large enough for curl to ask "Expect: 100-continue"
  auto submit = fetch(server.baseUrl() + "/submit", {.method = "POST", .body = payload});
  ASSERT_EQ(submit.code, CURLE_OK) << submit.error;
  EXPECT_EQ(submit.status, 201);
  EXPECT_EQ(submit.body, "got 5000 bytes");

  auto missing = fetch(server.baseUrl() + "/nowhere");
  EXPECT_EQ(missing.status, 404);
  auto wrongMethod = fetch(server.baseUrl() + "/submit");
  EXPECT_EQ(wrongMethod.status, 404) << "routes match the method too";

  const auto requests = server.requests();
  // The two requests answered with 404 are recorded as well: one search, one submit and two
  // without a route.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path(), "/3/search/movie");
  EXPECT_EQ(requests[0].query(), "query=Alien&year=1979");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[0].header("X-CUSTOM"), "one");
  EXPECT_FALSE(requests[0].header("X-Absent"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, payload);
  server.clearRequests();
  EXPECT_TRUE(server.requests().empty());
}

TEST(FakeHttpServer, HttpsWithTheTestCertificateVerifies) {
  FakeHttpServer server(FakeHttpServer::Scheme::https);
  // The empty method leaves the route open to the GET requests below.
  server.on("", "/api/get", ScriptedResponse::json("[]"));
  ASSERT_FALSE(server.certificatePem().empty());
  ASSERT_TRUE(std::filesystem::exists(server.certificateFile()));

  auto trusted = fetch(server.baseUrl() + "/api/get", {.caFile = server.certificateFile().string()});
  ASSERT_EQ(trusted.code, CURLE_OK) << trusted.error;
  EXPECT_EQ(trusted.body, "[]");

  // Without the test certificate a verifying client refuses the server: clients under test must
  // be given the certificate, not told to skip verification.
  auto untrusted = fetch(server.baseUrl() + "/api/get", {.caFile = "/dev/null"});
  EXPECT_NE(untrusted.code, CURLE_OK);
  auto byName = fetch("https://localhost:" + std::to_string(server.port()) + "/api/get",
                      {.caFile = server.certificateFile().string()});
  EXPECT_EQ(byName.code, CURLE_OK) << "the certificate also names localhost: " << byName.error;
}

TEST(FakeHttpServer, SequencesRepeatTheirLastAnswer) {
  FakeHttpServer server;
  ScriptedResponse limited = ScriptedResponse::text("slow down", 429);
  limited.headers.emplace_back("Retry-After", "1");
  server.onSequence("GET", "/rate", {limited, ScriptedResponse::text("ok")});
  std::vector<long> statuses;
  // Two answers are scripted for three calls: 429, then 200, and the third call gets the 200
  // again.
  for (int i = 0; i < 3; ++i) statuses.push_back(fetch(server.baseUrl() + "/rate").status);
  EXPECT_EQ(statuses, (std::vector<long>{429, 200, 200}));
}

TEST(FakeHttpServer, SlowChunkedAndDroppedAnswers) {
  FakeHttpServer server;
  ScriptedResponse chunked = ScriptedResponse::text(std::string(3000, 'c'));
  chunked.chunked = true;
  // 3000 bytes in pieces of 1000 make three chunks, which curl must join back into one body.
  chunked.chunkSize = 1000;
  chunked.chunkDelay = std::chrono::milliseconds(20);
  server.on("GET", "/chunked", chunked);
  ScriptedResponse slow = ScriptedResponse::text("late");
  slow.delay = std::chrono::milliseconds(600);
  server.on("GET", "/slow", slow);
  ScriptedResponse dropped;
  dropped.dropConnection = true;
  server.on("GET", "/drop", dropped);

  auto whole = fetch(server.baseUrl() + "/chunked");
  ASSERT_EQ(whole.code, CURLE_OK) << whole.error;
  EXPECT_EQ(whole.body, std::string(3000, 'c'));

  // The 200 ms limit runs out before the 600 ms delay; the next call allows 5000 ms and gets the
  // answer.
  auto timedOut = fetch(server.baseUrl() + "/slow", {.timeoutMs = 200});
  EXPECT_EQ(timedOut.code, CURLE_OPERATION_TIMEDOUT);
  auto patient = fetch(server.baseUrl() + "/slow", {.timeoutMs = 5000});
  EXPECT_EQ(patient.body, "late");

  auto cut = fetch(server.baseUrl() + "/drop");
  // curl reports this code when the connection closes before a single byte of a response has come.
  EXPECT_EQ(cut.code, CURLE_GOT_NOTHING) << cut.error;
  // One chunked request, two slow ones and the dropped one: those that failed for the client count
  // too.
  EXPECT_TRUE(server.waitForRequests(4));
}

TEST(FakeHttpServer, KeepAliveReusesOneConnection) {
  FakeHttpServer server(FakeHttpServer::Scheme::https);
  server.on("GET", "/a", ScriptedResponse::text("a"));
  CURL* curl = curl_easy_init();
  for (int i = 0; i < 3; ++i) {
    // The same handle is passed each time. Without it every fetch would open and close a
    // connection of its own, and the count below would be 3.
    auto result = fetch(server.baseUrl() + "/a", {.caFile = server.certificateFile().string()}, curl);
    ASSERT_EQ(result.code, CURLE_OK) << result.error;
  }
  curl_easy_cleanup(curl);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(FakeHttpServer, StopsWhileAClientWaits) {
  auto server = std::make_unique<FakeHttpServer>();
  ScriptedResponse never = ScriptedResponse::text("never");
  never.delay = std::chrono::seconds(60);
  server->on("GET", "/hang", never);
  const std::string url = server->baseUrl() + "/hang";
  CurlResult result;
  // The client thread writes `result`, so it is read only after the join.
  std::thread client([&] { result = fetch(url, {.timeoutMs = 20000}); });
  // Without this wait the server could be gone before the client connects, and the test would show
  // a refused connection instead of an interrupted answer.
  ASSERT_TRUE(server->waitForRequests(1));
  const auto started = std::chrono::steady_clock::now();
  // Destroys the server while its answer is still held back by the 60 s delay.
  server.reset();
  client.join();
  EXPECT_NE(result.code, CURLE_OK);
  // Ten seconds lies below both the client's 20 s timeout and the 60 s delay, so neither running
  // out can pass for a prompt stop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace marquelle::testing
