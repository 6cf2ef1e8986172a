// The only translation unit of the tests that includes Beast: it is heavy to compile.
#include "support/FakeHttpServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/FileUtil.h"

namespace marquelle::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Largest request body the parser accepts, 268,435,456 bytes. Beast's own default for requests is
// 1 MB, so larger uploads would fail without it; past this limit http::read throws and the
// connection ends unrecorded.
constexpr std::size_t kBodyLimit = 256 * 1024 * 1024;

// The four-iterator std::equal gives false for different lengths. The casts are needed because
// std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

[[noreturn]] void opensslFailure(const char* what) {
  throw std::runtime_error(std::string("Test certificate: ") + what + " failed");
}

struct PemPair {
  std::string certificate;
  std::string privateKey;
};

// Copies the text out, because the memory belongs to the BIO and goes when it is freed. The size
// is passed on since the data has no terminating null.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Names the certificate as both issuer and subject, as it signs itself. The "hash" key identifier
// is computed from the subject's public key, so the key must be set before this is called.
void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) opensslFailure("making an extension");
  // X509_add_ext stores its own copy, so the extension is still freed here; -1 appends it after
  // those already present.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A fresh self-signed certificate for the loopback addresses; made in memory, never stored
// beside the sources.
PemPair makeTestCertificate() {
  // Each OpenSSL object sits in a unique_ptr with its own free function, so a throw from
  // opensslFailure leaks nothing.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) opensslFailure("key generation");
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  if (!certificate) opensslFailure("X509_new");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  // A random serial keeps the certificates of several servers apart, since they all carry the same
  // issuer name.
  BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()));
  // Valid from an hour ago until two days ahead, so a small clock difference does not make it not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600);
  // This pointer is the certificate's own name object, so adding an entry changes the subject in
  // place.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer equal to subject makes it self-signed; the subject has to be filled in first.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  // CA:TRUE together with keyCertSign below lets clients use this one certificate as their trust
  // anchor as well as the server's identity.
  addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), NID_subject_key_identifier, "hash");
  addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, or 0 on failure.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) opensslFailure("signing");

  std::unique_ptr<BIO, decltype(&BIO_free)> certificateBio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    opensslFailure("PEM encoding");
  }
  return {bioText(certificateBio.get()), bioText(keyBio.get())};
}

// One scripted answer. An empty method stands for any method, and path is compared without the
// query.
struct Route {
  std::string method;
  std::string path;
  FakeHttpServer::Handler handler;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Without a "?" find gives npos and substr keeps the whole target. The first "?" splits:
// "/search?q=a?b" has path "/search" and query "q=a?b".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  const auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

ScriptedResponse ScriptedResponse::text(std::string body, int status) {
  return bytes(std::move(body), "text/plain; charset=utf-8", status);
}

ScriptedResponse ScriptedResponse::json(std::string body, int status) {
  return bytes(std::move(body), "application/json", status);
}

// text() and json() also end here, so each of these responses starts with exactly one Content-Type
// header.
ScriptedResponse ScriptedResponse::bytes(std::string body, std::string contentType, int status) {
  ScriptedResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(contentType));
  response.body = std::move(body);
  return response;
}

// Threads: one accepting thread and one thread per connection, all using blocking calls (far
// lighter to compile than asynchronous Beast). mutex guards routes, unmatched, recorded,
// connections, openSockets and stopping; test threads read and change them.
struct FakeHttpServer::Impl {
  Scheme scheme;
  asio::io_context io;  // owns the sockets' services; never run, every call here blocks
  // Configured in the constructor for https only, then shared by the TLS streams of all
  // connections.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::string certificatePem;
  std::filesystem::path certificateFolder;
  std::filesystem::path certificateFile;
  // Read end at 0, write end at 1. The destructor writes a byte to get the accepting thread out of
  // poll().
  int wakePipe[2] = {-1, -1};
  std::thread acceptThread;
  std::vector<std::thread> connectionThreads;  // touched by the accepting thread, then joined

  mutable std::mutex mutex;
  // Notified when a request is recorded and when the server stops. Waiters therefore have to test
  // their own condition again after each wake-up.
  mutable std::condition_variable changed;
  std::vector<Route> routes;              // guarded by mutex
  Handler unmatched;                      // guarded by mutex
  std::vector<RecordedRequest> recorded;  // guarded by mutex
  std::size_t connections = 0;            // guarded by mutex
  // Descriptors of the connections being served, kept so that the destructor can shut them down
  // while their threads block in a read or write.
  std::vector<int> openSockets;           // guarded by mutex
  bool stopping = false;                  // guarded by mutex

  explicit Impl(Scheme chosen) : scheme(chosen) {
    if (scheme == Scheme::https) {
      const PemPair pem = makeTestCertificate();
      certificatePem = pem.certificate;
      tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      tls.use_certificate_chain(asio::buffer(pem.certificate));
      tls.use_private_key(asio::buffer(pem.privateKey), asio::ssl::context::pem);
      // mkdtemp replaces the X characters in this very string, so afterwards it holds the folder's
      // real name. The name is unique, so test processes running side by side do not collide.
      std::string pattern = (std::filesystem::temp_directory_path() / "marquelle-fake-http-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot make a folder for the test certificate");
      }
      certificateFolder = pattern;
      certificateFile = certificateFolder / "certificate.pem";
      writeFileAtomically(certificateFile, certificatePem);
    }
    // Port 0 lets the system choose a free port; the number is known only after bind and is read
    // back below.
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(loopback.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(loopback);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    if (::pipe2(wakePipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("Cannot make the fake server's wake-up pipe");
    }
    // Started last, because the thread uses the acceptor and the pipe at once and everything it
    // reads must be set by then.
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    {
      // Setting the flag and walking openSockets under one lock leaves no gap: a new connection is
      // either listed already and shut down here, or acceptLoop sees stopping and does not serve
      // it.
      std::lock_guard lock(mutex);
      stopping = true;
      // Unblocks every connection thread that waits on its client.
      for (int socket : openSockets) ::shutdown(socket, SHUT_RDWR);
    }
    // Ends the waits in pause(), so a long scripted delay does not hold up the joins below.
    changed.notify_all();
    const char wake = 1;
    (void)!::write(wakePipe[1], &wake, 1);
    // Joined before the connection threads, as this thread appends to connectionThreads. Only
    // after it ends is the vector final, and the pipe no longer polled.
    acceptThread.join();
    for (auto& thread : connectionThreads) thread.join();
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    // Empty for plain HTTP, where no folder was made. A failed removal is ignored because a
    // destructor must not throw.
    if (!certificateFolder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(certificateFolder, ignored);
    }
  }

  // Waits on the listening socket and the pipe together, since a thread blocked in accept() alone
  // could not be told to stop.
  void acceptLoop() {
    for (;;) {
      pollfd watched[2] = {{acceptor.native_handle(), POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before accepting, so a stop request wins over a client that arrives at the same
      // moment.
      if (watched[1].revents != 0) return;
      beast::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      // The client may be gone between poll and accept; that must not end the server.
      if (error) continue;
      {
        std::lock_guard lock(mutex);
        // Returning here destroys the local socket, which closes the connection.
        if (stopping) return;
        ++connections;
        openSockets.push_back(socket.native_handle());
      }
      // Bounded waits, so a client that stalls cannot hold a thread for long.
      const timeval timeout{30, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      // The thread takes over the socket; the lambda is mutable because serve() needs a non-const
      // reference. Finished threads stay in the vector until the destructor joins them.
      connectionThreads.emplace_back([this, connection = std::move(socket)]() mutable { serve(connection); });
    }
  }

  void serve(tcp::socket& socket) {
    const int handle = socket.native_handle();
    try {
      if (scheme == Scheme::https) {
        // The stream only refers to the socket, so the socket is still there for the shutdown and
        // close at the end.
        asio::ssl::stream<tcp::socket&> stream(socket, tls);
        stream.handshake(asio::ssl::stream_base::server);
        // False means a deliberate drop or a stopping server. Then close_notify is left out and
        // the TLS client sees the connection cut off.
        if (converse(stream)) {
          ::SSL_shutdown(stream.native_handle());  // send close_notify; do not wait for the reply
        }
      } else {
        converse(socket);
      }
    } catch (const std::exception&) {
      // A client that went away or timed out; the test's own assertions tell the story.
    }
    {
      // The handle leaves the list before the socket is closed. The system may give a closed
      // descriptor's number to the next connection, and a stale entry would make the destructor
      // shut down the wrong one.
      std::lock_guard lock(mutex);
      std::erase(openSockets, handle);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Waits for `duration` unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // Recorded requests notify the same condition variable; the predicate sends such wake-ups back
    // to waiting for the rest of the duration.
    return !changed.wait_for(lock, duration, [this] { return stopping; });
  }

  // Serves requests on one connection until it closes. Returns false when the connection was
  // dropped on purpose (no closing handshake).
  template <typename Stream>
  bool converse(Stream& stream) {
    // Lives across requests, because a read may take in bytes of the next request, which must not
    // be lost.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code error;
      http::read_header(stream, buffer, parser, error);
      // Also the normal end of a keep-alive connection: the client closed it instead of sending
      // another request.
      if (error) return true;
      // Must be answered between header and body, because such a client holds the body back until
      // it gets the 100 and both sides would wait.
      if (equalsIgnoringCase(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
        http::write(stream, proceed);
      }
      http::read(stream, buffer, parser);
      http::request<http::string_body> request = parser.release();

      RecordedRequest recordedRequest;
      recordedRequest.method = std::string(request.method_string());
      recordedRequest.target = std::string(request.target());
      for (const auto& field : request) {
        recordedRequest.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recordedRequest.body = request.body();
      // Asked before the request is moved into recorded, so a handler that calls requests() does
      // not yet find its own request there.
      const ScriptedResponse answer = answerFor(recordedRequest);
      {
        // Recorded before anything is sent, delays included, so a client that has its answer can
        // rely on the request being listed. waitForRequests() can return before the answer has
        // gone out.
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(recordedRequest));
      }
      changed.notify_all();

      // The delay also applies ahead of a dropConnection. When the server stops during it, the
      // connection ends unanswered.
      if (answer.delay.count() > 0 && !pause(answer.delay)) return false;
      if (answer.dropConnection) return false;
      const bool keepAlive = request.keep_alive();
      if (answer.chunked) {
        if (!writeChunked(stream, answer, request.version(), keepAlive)) return false;
      } else {
        http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
        // insert adds a field next to others of the same name where set would replace them, so
        // repeated headers such as Set-Cookie survive.
        for (const auto& [name, value] : answer.headers) response.insert(name, value);
        response.body() = answer.body;
        response.keep_alive(keepAlive);
        // Sets the Content-Length from the body, so it has to follow the body assignment.
        response.prepare_payload();
        http::write(stream, response);
      }
      if (!keepAlive) return true;
    }
  }

  // Sends the header alone, then each piece as its own chunk. A 2500-byte body with chunkSize 1024
  // goes out as 1024, 1024 and 452 bytes; an empty body gives just the closing chunk. False means
  // the server stopped midway, and the client sees an unfinished body.
  template <typename Stream>
  bool writeChunked(Stream& stream, const ScriptedResponse& answer, unsigned version, bool keepAlive) {
    http::response<http::empty_body> response{static_cast<http::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.keep_alive(keepAlive);
    response.chunked(true);
    http::response_serializer<http::empty_body> serializer{response};
    http::write_header(stream, serializer);
    // At least 1, since a chunkSize of 0 would never advance the loop.
    const std::size_t pieceSize = std::max<std::size_t>(1, answer.chunkSize);
    for (std::size_t offset = 0; offset < answer.body.size(); offset += pieceSize) {
      if (answer.chunkDelay.count() > 0 && !pause(answer.chunkDelay)) return false;
      const std::string_view piece = std::string_view(answer.body).substr(offset, pieceSize);
      asio::write(stream, http::make_chunk(asio::buffer(piece.data(), piece.size())));
    }
    asio::write(stream, http::make_chunk_last());
    return true;
  }

  // The first match in the order of adding wins: with "any method" on /a added before GET on /a, a
  // GET goes to the former. A route holding an empty handler falls through to unmatched.
  ScriptedResponse answerFor(const RecordedRequest& request) {
    // A copy, called after the lock is released. The handler may thus use the server's own methods
    // without deadlock, and a slow one does not hold up other connections.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      const std::string path = request.path();
      for (const auto& route : routes) {
        if ((route.method.empty() || route.method == request.method) && route.path == path) {
          handler = route.handler;
          break;
        }
      }
      if (!handler) handler = unmatched;
    }
    if (!handler) {
      return ScriptedResponse::text("no route", 404);
    }
    try {
      // An exception becomes a 500 with its message, so the test sees the cause in the response
      // rather than a lost connection.
      return handler(request);
    } catch (const std::exception& error) {
      return ScriptedResponse::text(std::string("the test's handler failed: ") + error.what(), 500);
    }
  }

  // Replaces in place, so a changed route keeps its position in the matching order. The empty
  // method is compared literally here: it replaces only another empty-method route.
  void addRoute(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex);
    for (auto& route : routes) {
      if (route.method == method && route.path == path) {
        route.handler = std::move(handler);
        return;
      }
    }
    routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
  }
};

FakeHttpServer::FakeHttpServer(Scheme scheme) : impl_(std::make_unique<Impl>(scheme)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
FakeHttpServer::~FakeHttpServer() = default;

// Like port and the certificate members, the scheme is fixed before the accepting thread starts,
// so reading it needs no lock.
FakeHttpServer::Scheme FakeHttpServer::scheme() const { return impl_->scheme; }

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::baseUrl() const {
  return std::string(impl_->scheme == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& FakeHttpServer::certificatePem() const { return impl_->certificatePem; }

const std::filesystem::path& FakeHttpServer::certificateFile() const { return impl_->certificateFile; }

void FakeHttpServer::on(std::string method, std::string path, ScriptedResponse response) {
  impl_->addRoute(std::move(method), std::move(path),
                  [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  impl_->addRoute(std::move(method), std::move(path), std::move(handler));
}

void FakeHttpServer::onSequence(std::string method, std::string path, std::vector<ScriptedResponse> responses) {
  // An empty list would make size() - 1 wrap around in the handler below.
  if (responses.empty()) {
    throw std::invalid_argument("onSequence needs at least one response");
  }
  struct Sequence {
    std::mutex mutex;
    std::vector<ScriptedResponse> responses;
    std::size_t next = 0;  // guarded by mutex
  };
  // Shared, because std::function is copied for every request and all copies must advance the same
  // counter. It has its own mutex since handlers run without Impl's.
  auto sequence = std::make_shared<Sequence>();
  sequence->responses = std::move(responses);
  impl_->addRoute(std::move(method), std::move(path), [sequence](const RecordedRequest&) {
    std::lock_guard lock(sequence->mutex);
    // With two responses the requests get index 0, 1, 1, 1 and so on.
    const std::size_t index = std::min(sequence->next, sequence->responses.size() - 1);
    ++sequence->next;
    return sequence->responses[index];
  });
}

void FakeHttpServer::onUnmatched(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->unmatched = std::move(handler);
}

// Returns a copy, as connection threads may go on appending once the lock is released.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts what is in recorded now, so after clearRequests() the count starts again from zero.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

void FakeHttpServer::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

std::size_t FakeHttpServer::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace marquelle::testing
