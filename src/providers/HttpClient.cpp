/*
 * Performs blocking HTTPS GETs through libcurl and builds the encoded addresses for them. get()
 * checks the address, leases a transfer handle for its host from KeptHandles, sets the options
 * anew, lets collect gather the body up to a limit, and returns the response or throws. The lease
 * gives the handle back however the request ends, so the next request to the same host and port
 * can reuse the open connection. A mutex guards the map of kept handles; a handle in use is out of
 * the map and belongs to one request.
 */
#include "providers/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/CurlHandles.h"

namespace marquelle {

namespace {

// The target of one transfer. The tooLarge flag lets get() tell its own abort from a network
// failure.
struct Body {
  std::string text;
  std::size_t limit = 0;
  bool tooLarge = false;
};

// libcurl calls this for each piece of the body and treats a return value other than the byte
// count as a write error. The limit is checked before appending, so the text never grows past it;
// a body of exactly the limit is accepted.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  if (body->text.size() + bytes > body->limit) {
    body->tooLarge = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, bytes);
  return bytes;
}

bool isHttpsURL(const std::string& url) {
  // makeHttpsURL reaches this without any HttpClient, so libcurl has to be initialized here as
  // well as in the constructor.
  curl::initializeOnce();
  curl::UrlHandle handle;
  if (handle.url == nullptr || curl_url_set(handle.url, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(handle.url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle.url, CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme != nullptr &&
            std::string_view(scheme) == "https" && host != nullptr && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

// "host:port" of an https address (lower case, the port always named): the key of its kept handle.
std::string hostKey(const std::string& url) {
  curl::UrlHandle handle;
  // An empty key means the address could not be parsed; give() closes a handle returned under it
  // instead of keeping it.
  if (handle.url == nullptr || curl_url_set(handle.url, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  char* port = nullptr;
  std::string key;
  if (curl_url_get(handle.url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle.url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && host != nullptr &&
      port != nullptr) {
    key = std::string(host) + ":" + port;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  curl_free(host);
  curl_free(port);
  return key;
}

// The header list of one request, released with it.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  // A copy would free the same list twice.
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
};

// A transport message without the request's address or query (which may carry a key).
std::string redact(std::string message, const std::string& url) {
  const auto removeAll = [&message](const std::string& secret) {
    if (secret.empty()) return;
    // The search resumes at the placeholder just written, so it ends only because no searched text
    // occurs inside "<address>": an address contains "://" and a query begins with "?".
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
      message.replace(at, secret.size(), "<address>");
    }
  };
  // The full address goes first. Were the query replaced before it, the address would no longer
  // match and its host and path would stay in the message.
  removeAll(url);
  if (const auto query = url.find('?'); query != std::string::npos) removeAll(url.substr(query));
  return message;
}

}  // namespace

std::string_view fixedText(HttpClientErrorCode code) {
  switch (code) {
    case HttpClientErrorCode::transportFailed: return "The request failed: ";
    case HttpClientErrorCode::responseTooLarge: return "The response is too large: ";
    case HttpClientErrorCode::insecureURL: return "Only https addresses are allowed: ";
  }
  return "";
}

// Encodes bytes, not characters, so "é" in UTF-8 becomes "%C3%A9": for 0xC3 the high half 12
// selects "C" and the low half selects "3". The unsigned cast keeps the shift from giving a
// negative index.
std::string percentEncodeQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> makeHttpsURL(std::string_view base, std::string_view path,
                                        const std::vector<std::pair<std::string, std::string>>& query) {
  if (!isHttpsURL(std::string(base))) return std::nullopt;
  std::string url(base);
  url += path;
  if (url.find_first_of("?#") != std::string::npos) return std::nullopt;  // the base or path may not bring a query
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += percentEncodeQueryValue(query[i].first);
    url += '=';
    url += percentEncodeQueryValue(query[i].second);
  }
  // Parses again because the path was appended after the first check and may have made the address
  // malformed.
  if (!isHttpsURL(url)) return std::nullopt;
  return url;
}

// The transfer handles kept between requests, one per host; each holds that host's open
// connection (and its TLS session), which the next request to the host reuses.
struct HttpClient::KeptHandles {
  struct Kept {
    CURL* curl = nullptr;
    // The moment the handle was given back, from which its idle time counts.
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mutex;
  std::map<std::string, Kept> byHost;  // guarded

  KeptHandles() = default;
  KeptHandles(const KeptHandles&) = delete;
  KeptHandles& operator=(const KeptHandles&) = delete;
  // Takes no lock, so no request may still be running when the client is destroyed.
  ~KeptHandles() {
    for (auto& [host, kept] : byHost) curl_easy_cleanup(kept.curl);
  }

  // The host's kept handle, or a new one (none when libcurl cannot make one). Handles left unused
  // too long are closed on the way.
  CURL* take(const std::string& host) {
    std::vector<CURL*> stale;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      for (auto at = byHost.begin(); at != byHost.end();) {
        // The host is tested before the age, so its own handle is reused even after more than
        // kMaxIdle. Erasing the entry is what keeps a second thread from getting the same handle.
        if (at->first == host) {
          found = at->second.curl;
          at = byHost.erase(at);
        } else if (now - at->second.since > kMaxIdle) {
          stale.push_back(at->second.curl);
          at = byHost.erase(at);
        } else {
          ++at;
        }
      }
    }
    // Closing a connection can involve network work, so it happens after the lock is released and
    // does not hold up other requests.
    for (CURL* handle : stale) curl_easy_cleanup(handle);
    return found != nullptr ? found : curl_easy_init();
  }

  // Keeps `curl` for the host's next request, its options cleared and its connection open; a
  // second handle of the host is closed, and the longest unused host gives way beyond the bound.
  void give(const std::string& host, CURL* curl) {
    if (curl == nullptr) return;
    // The options still point at objects local to get(), such as the error buffer and the body.
    // The reset drops those pointers but leaves the connection open.
    curl_easy_reset(curl);
    CURL* surplus = nullptr;
    {
      std::lock_guard lock(mutex);
      // The host can be present already when two requests overlapped: the second found no entry
      // and made its own handle. Whichever returns first is kept and the other is closed.
      if (host.empty() || byHost.contains(host)) {
        surplus = curl;
      } else {
        // With eight hosts kept, a ninth evicts the one given back longest ago, so the map never
        // exceeds the bound.
        if (byHost.size() >= kMaxIdleHosts) {
          const auto oldest = std::min_element(byHost.begin(), byHost.end(), [](const auto& a, const auto& b) {
            return a.second.since < b.second.since;
          });
          surplus = oldest->second.curl;
          byHost.erase(oldest);
        }
        byHost.emplace(host, Kept{curl, std::chrono::steady_clock::now()});
      }
    }
    if (surplus != nullptr) curl_easy_cleanup(surplus);
  }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)), kept_(std::make_unique<KeptHandles>()) {
  curl::initializeOnce();
}

// Defined here because unique_ptr needs the complete KeptHandles type to delete it.
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::get(const HttpRequest& request) const {
  if (!isHttpsURL(request.url)) throw HttpClientError(HttpClientErrorCode::insecureURL, "the address is not https");
  // The host's kept handle (or a new one), given back when the request ends however it ends.
  struct Lease {
    KeptHandles& kept;
    // Must stay declared before curl: members are initialized in declaration order, and take()
    // reads host.
    std::string host;
    CURL* curl;
    Lease(KeptHandles& handles, std::string key) : kept(handles), host(std::move(key)), curl(handles.take(host)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { kept.give(host, curl); }
  };
  const Lease lease(*kept_, hostKey(request.url));
  if (lease.curl == nullptr) {
    throw HttpClientError(HttpClientErrorCode::transportFailed, curl_easy_strerror(CURLE_FAILED_INIT));
  }
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    headers.list = curl_slist_append(headers.list, fmt::format("{}: {}", name, value).c_str());
  }
  Body body;
  body.limit = options_.maxResponseBytes;
  // Starts empty so that an unwritten buffer can be recognized after a failure, when the generic
  // text for the result code is used instead.
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* curl = lease.curl;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.maxRedirects);
  // Keeps libcurl from using signals for time-outs, which would be unsafe with requests on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  if (headers.list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // Bounds the whole transfer, connecting included, so a request timeout shorter than
  // connectTimeout takes effect first.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connectTimeout.count()));
  // The handle keeps one connection open for the next request (a redirect's, when it left the host).
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  if (options_.caCertificateFile) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caCertificateFile->c_str());

  const CURLcode result = curl_easy_perform(curl);
  // Has to come before the result check, since the abort in collect also makes the transfer fail
  // and would be reported as transportFailed.
  if (body.tooLarge) {
    throw HttpClientError(HttpClientErrorCode::responseTooLarge,
                          fmt::format("more than {} bytes", options_.maxResponseBytes));
  }
  // An HTTP error status is not a failure here: a 401 comes back as a normal response for the
  // caller to judge.
  if (result != CURLE_OK) {
    const std::string message = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result);
    throw HttpClientError(HttpClientErrorCode::transportFailed, redact(message, request.url));
  }
  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.text);
  return response;
}

}  // namespace marquelle
