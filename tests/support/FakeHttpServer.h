#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A local HTTP or HTTPS server for tests of code that talks to web services (metadata providers,
// lyrics, log submission). It listens on 127.0.0.1 on a free port, answers from a script and
// records every request, so a test can check exactly what its client sent.
//
//   FakeHttpServer server(FakeHttpServer::Scheme::https);
//   server.on("GET", "/3/search/movie", ScriptedResponse::json(R"({"results":[]})"));
//   client.setBaseUrl(server.baseUrl());
//   client.setCaCertificateFile(server.certificateFile());   // trust the test certificate
//   ...
//   auto requests = server.requests();
//   EXPECT_EQ(requests[0].header("Authorization"), "Bearer token");
//
// HTTPS uses a self-signed certificate made at start-up (EC P-256, valid for 127.0.0.1, ::1 and
// "localhost"); clients verify it by trusting certificateFile() or certificatePem(). Requests with
// "Expect: 100-continue" get their "100 Continue", keep-alive is honoured.
//
// Concurrency: the server runs on its own threads (one per connection); every member is safe from
// any thread. Routes may be changed while clients are connected.
namespace marquelle::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // The target before "?" and after it ("" when there is no query).
  std::string path() const;
  std::string query() const;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Wait this long after reading the request before answering (a slow service).
  std::chrono::milliseconds delay{0};
  // Send the body with chunked transfer encoding in pieces of chunkSize bytes, waiting
  // chunkDelay before each piece (a slow or stalling download).
  bool chunked = false;
  std::size_t chunkSize = 1024;
  std::chrono::milliseconds chunkDelay{0};
  // Read the request, then close the connection without any answer.
  bool dropConnection = false;

  static ScriptedResponse text(std::string body, int status = 200);
  static ScriptedResponse json(std::string body, int status = 200);
  static ScriptedResponse bytes(std::string body, std::string contentType, int status = 200);
};

class FakeHttpServer {
 public:
  enum class Scheme { http, https };
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  explicit FakeHttpServer(Scheme scheme = Scheme::http);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  Scheme scheme() const;
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing slash.
  std::string baseUrl() const;

  // The self-signed certificate (PEM) of an HTTPS server, and a file holding it for clients that
  // take a CA file (CURLOPT_CAINFO). Empty for plain HTTP.
  const std::string& certificatePem() const;
  const std::filesystem::path& certificateFile() const;

  // Answers requests whose method and path (target without the query) match. An empty method
  // matches any method. Routes are tried in the order they were added; later calls for the same
  // method and path replace the earlier answer. Unmatched requests get 404 "no route".
  void on(std::string method, std::string path, ScriptedResponse response);
  void on(std::string method, std::string path, Handler handler);
  // Answers the matching requests with the responses in turn; the last one repeats.
  void onSequence(std::string method, std::string path, std::vector<ScriptedResponse> responses);
  // Answers every request no route matched.
  void onUnmatched(Handler handler);

  // Every complete request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were received; false on timeout.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearRequests();
  // Connections accepted so far (keep-alive reuses one connection for several requests).
  std::size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marquelle::testing
