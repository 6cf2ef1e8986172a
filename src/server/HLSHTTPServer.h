#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "config/ServerConfiguration.h"
#include "logging/AppLogger.h"
#include "server/ConnectionAdmission.h"

namespace boost::asio {
class io_context;
}

namespace marquelle {

class HLSPlaylistExposure;

enum class HLSHTTPServerState { stopped, starting, running, failed };

// Serves the HLS sessions' playlists and segments over plain HTTP on the HLS port: only GET (and
// HEAD) of "/<session>/<file>", answered from that session's folder below the private HLS root.
// Playlists go out as event playlists that players start at their beginning (see
// HLSPlaylistExposure). Web pages play through it too: every answer, errors included, allows any
// origin, and a browser's preflight (OPTIONS) is allowed the methods served and the headers asked.
// It is not a general HTTP server: it reads a request head (up to 8,192 bytes, within a deadline,
// across as many reads as the network splits it into), reads and drops the body the head announces
// (Content-Length or chunked, at most 64 KiB) and answers with a complete response; the connection
// then waits for its next request, unless the request asked that it close (HTTP/1.1
// "Connection: close", HTTP/1.0 without keep-alive) or its body was not read (larger than 64 KiB,
// or held back until a "100 Continue"): the answer then says "Connection: close" and the
// connection ends with it. A body is never read as a request. Framing that could be read two ways
// (both fields, a length that is not one number, a last coding other than chunked, malformed
// chunks) is answered 400 and the connection closed.
//
// Bounds: at most `maxConnections` open connections and `maxConnectionsPerAddress` from one remote
// address (see ConnectionAdmission: a connection that has not yet been served a file gives its
// place to a newcomer, unless the head of a request is arriving, so idle sockets never shut players
// out; one served and now idle between requests is the first to give way to a newcomer of its own
// address, since players hold several keep-alive connections and open a new one when an idle one
// is closed; a request that has come or is being answered is never cut). A newcomer for whom no
// place can be made is answered 503 with Retry-After and "Connection: close" (at most
// `maxConnections` such answers at once; beyond them it is closed). Refusals, evictions and new
// connections are logged in full once per address per interval and otherwise counted
// (ConnectionLogDigest); a head that does not end within
// 8,192 bytes is answered 400 and the connection closed once the rest of what the client sends has
// been read and dropped (within 2 s, at most 1 MiB), so that the client reads the 400, not a reset;
// a connection that sends no complete head within `headerDeadline`, or does not take its response
// within `responseDeadline`, is closed.
//
// Concurrency: each connection runs as a coroutine on a strand of its own; the listener, the state
// and the connection set are guarded by `mutex_`.
class HLSHTTPServer : public std::enable_shared_from_this<HLSHTTPServer> {
 public:
  struct Options {
    std::string bindAddress = "::";
    std::filesystem::path root;  // empty: HLSOutputRoot::location()
    std::size_t maxConnections = 64;
    std::size_t maxConnectionsPerAddress = ConnectionAdmission::kDefaultMaxPerAddress;
    std::chrono::milliseconds headerDeadline = std::chrono::seconds(15);
    // A response (a whole segment) must be taken within this, else the connection is closed.
    std::chrono::milliseconds responseDeadline = std::chrono::seconds(60);
    // Where files are read; empty: a small pool of the server's own.
    boost::asio::any_io_executor blockingExecutor;
  };
  static constexpr std::size_t kMaxRequestHead = 8192;

  static std::shared_ptr<HLSHTTPServer> create(boost::asio::io_context& io, ServerConfiguration configuration,
                                               Options options);
  ~HLSHTTPServer();

  // Binds and listens on the HLS port (0: any free port, see port()). Throws std::runtime_error
  // with the bind failure. A second start while starting or running only logs a warning.
  void start();
  // Closes the listener and every connection.
  void stop();
  HLSHTTPServerState state() const;
  std::optional<std::uint16_t> port() const;
  // The connections holding places, and of them those served and now idle between requests.
  struct Places {
    std::size_t taken = 0;
    std::size_t idleBetweenRequests = 0;
  };
  Places places() const;

  // The character rules of a path's two pieces.
  static bool isSafeSessionID(std::string_view text);
  static bool isSafeFilename(std::string_view text);
  // One complete response to one request head, with the files under `root`.
  struct Response {
    int status = 200;
    std::string bytes;
    bool closes = false;  // the answer says "Connection: close": the connection ends after it
  };
  // Whether a request head asks that its connection end with the answer: "close" among its
  // Connection options, or HTTP/1.0 without "keep-alive".
  static bool asksToClose(std::string_view head);
  // Playlists are shown through `exposure` (whole, with their tags completed, without one). With
  // `closes` the answer says "Connection: close" whatever the request asked.
  static Response respond(std::string_view head, const std::filesystem::path& root, const AppLogger& logger,
                          HLSPlaylistExposure* exposure = nullptr, bool closes = false);

 private:
  struct Impl;
  HLSHTTPServer(boost::asio::io_context& io, ServerConfiguration configuration, Options options);

  std::unique_ptr<Impl> impl_;
};

}  // namespace marquelle
