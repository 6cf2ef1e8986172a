#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"

namespace marquelle {

// Failures of the HTTP client itself, passed on unchanged by the service clients. Messages never
// contain the request's address (which may carry a key).
enum class HttpClientErrorCode { transportFailed, responseTooLarge, insecureURL };

std::string_view fixedText(HttpClientErrorCode code);

using HttpClientError = Error<HttpClientErrorCode>;

struct HttpRequest {
  std::string url;  // an https address
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::seconds timeout{60};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The shared client of the metadata services: GET over libcurl, https only (redirects too, at
// most a few, and never to another scheme), peer and host verified against the system's
// certificate store or a given CA file, bodies bounded in size.
//
// Connections: a scan asks the same services again and again, so the connection to each service
// host is kept open between requests (a transfer handle, which holds one connection, is kept per
// host and reused) instead of making a new TCP connection and TLS handshake every time. Bounds: at
// most kMaxIdleHosts hosts keep a handle, one each; a handle left unused for kMaxIdle is closed
// at the next request; requests to one host at the same moment each get a handle of their own,
// and only one goes back. libcurl itself drops a kept connection the server has closed.
//
// Concurrency: get() may run on any number of threads at once; the kept handles are guarded by a
// mutex and each is used by one request at a time. get() blocks its caller for the whole request,
// so call it from worker threads, never an I/O thread.
class HttpClient {
 public:
  struct Options {
    // Trust these certificates (PEM) instead of the system's store: a private CA, or the test
    // server's certificate. Verification itself is never turned off.
    std::optional<std::filesystem::path> caCertificateFile;
    std::size_t maxResponseBytes = 8 * 1024 * 1024;
    long maxRedirects = 5;
    std::chrono::seconds connectTimeout{30};
  };

  static constexpr std::size_t kMaxIdleHosts = 8;
  static constexpr std::chrono::seconds kMaxIdle{60};

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET and waits for the whole reply. Throws HttpClientError: insecureURL for an address
  // that is not https, responseTooLarge when the body passes maxResponseBytes, transportFailed for
  // every other failure (no connection, time-out, TLS failure, a redirect to another scheme).
  HttpResponse get(const HttpRequest& request) const;

  const Options& options() const { return options_; }

 private:
  struct KeptHandles;
  Options options_;
  std::unique_ptr<KeptHandles> kept_;
};

// The query-text encoding of a name or value: every byte but ALPHA, DIGIT and "-._~" percent-
// encoded (a space is %20, never "+").
std::string percentEncodeQueryValue(std::string_view text);

// base + path + "?" + the encoded items joined by "&" (no "?" without items), or nullopt when the
// result is not a well-formed https address.
std::optional<std::string> makeHttpsURL(std::string_view base, std::string_view path,
                                        const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace marquelle
