// The only translation unit of the tests that includes Beast: it is heavy to compile.
#include "support/FakeHttpServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/FileUtil.h"

namespace marquelle::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr std::size_t kBodyLimit = 256 * 1024 * 1024;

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

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) opensslFailure("making an extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A fresh self-signed certificate for the loopback addresses; made in memory, never stored
// beside the sources.
PemPair makeTestCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) opensslFailure("key generation");
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  if (!certificate) opensslFailure("X509_new");
  X509_set_version(certificate.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()));
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), NID_subject_key_identifier, "hash");
  addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) opensslFailure("signing");

  std::unique_ptr<BIO, decltype(&BIO_free)> certificateBio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    opensslFailure("PEM encoding");
  }
  return {bioText(certificateBio.get()), bioText(keyBio.get())};
}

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

ScriptedResponse ScriptedResponse::bytes(std::string body, std::string contentType, int status) {
  ScriptedResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(contentType));
  response.body = std::move(body);
  return response;
}

// Owner: the server thread runs every coroutine; mutex guards routes, unmatched, recorded and
// connections, which test threads read and change.
struct FakeHttpServer::Impl {
  Scheme scheme;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{*io};
  std::uint16_t port = 0;
  std::string certificatePem;
  std::filesystem::path certificateFolder;
  std::filesystem::path certificateFile;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable requestArrived;
  std::vector<Route> routes;             // guarded by mutex
  Handler unmatched;                     // guarded by mutex
  std::vector<RecordedRequest> recorded;  // guarded by mutex
  std::size_t connections = 0;            // guarded by mutex

  explicit Impl(Scheme chosen) : scheme(chosen) {
    if (scheme == Scheme::https) {
      const PemPair pem = makeTestCertificate();
      certificatePem = pem.certificate;
      tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      tls.use_certificate_chain(asio::buffer(pem.certificate));
      tls.use_private_key(asio::buffer(pem.privateKey), asio::ssl::context::pem);
      std::string pattern = (std::filesystem::temp_directory_path() / "marquelle-fake-http-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot make a folder for the test certificate");
      }
      certificateFolder = pattern;
      certificateFile = certificateFolder / "certificate.pem";
      writeFileAtomically(certificateFile, certificatePem);
    }
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(loopback.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(loopback);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(*io, acceptLoop(), asio::detached);
    thread = std::thread([this] { io->run(); });
  }

  ~Impl() {
    io->stop();
    thread.join();
    // Pending sessions are destroyed with the context, while everything they refer to still lives.
    acceptor.close();
    io.reset();
    if (!certificateFolder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(certificateFolder, ignored);
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) {
        if (error == asio::error::operation_aborted) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::tcp_stream plain(std::move(socket));
      if (scheme == Scheme::https) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(plain), tls);
        beast::get_lowest_layer(stream).expires_after(kIoTimeout);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        if (co_await converse(stream)) {
          beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
          co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        }
      } else {
        co_await converse(plain);
        beast::error_code ignored;
        plain.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
    } catch (const std::exception&) {
      // A client that went away or timed out; the next test assertion tells the story.
    }
  }

  // Serves requests on one connection until it closes. Returns false when the connection is to
  // be dropped without a closing handshake.
  template <typename Stream>
  asio::awaitable<bool> converse(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::get_lowest_layer(stream).expires_after(kIoTimeout);
      auto [headerError, headerBytes] =
          co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)headerBytes;
      if (headerError) co_return headerError != http::error::end_of_stream;
      if (equalsIgnoringCase(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
        co_await http::async_write(stream, proceed, asio::use_awaitable);
      }
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      http::request<http::string_body> request = parser.release();

      RecordedRequest recordedRequest;
      recordedRequest.method = std::string(request.method_string());
      recordedRequest.target = std::string(request.target());
      for (const auto& field : request) {
        recordedRequest.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recordedRequest.body = request.body();
      const ScriptedResponse answer = answerFor(recordedRequest);
      {
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(recordedRequest));
      }
      requestArrived.notify_all();

      if (answer.delay.count() > 0) {
        asio::steady_timer timer(*io, answer.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (answer.dropConnection) {
        beast::get_lowest_layer(stream).close();
        co_return false;
      }
      const bool keepAlive = request.keep_alive();
      beast::get_lowest_layer(stream).expires_after(kIoTimeout);
      if (answer.chunked) {
        co_await writeChunked(stream, answer, request.version(), keepAlive);
      } else {
        http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
        for (const auto& [name, value] : answer.headers) response.insert(name, value);
        response.body() = answer.body;
        response.keep_alive(keepAlive);
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
      }
      if (!keepAlive) co_return true;
    }
  }

  template <typename Stream>
  asio::awaitable<void> writeChunked(Stream& stream, const ScriptedResponse& answer, unsigned version,
                                     bool keepAlive) {
    http::response<http::empty_body> response{static_cast<http::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.keep_alive(keepAlive);
    response.chunked(true);
    http::response_serializer<http::empty_body> serializer{response};
    co_await http::async_write_header(stream, serializer, asio::use_awaitable);
    const std::size_t pieceSize = std::max<std::size_t>(1, answer.chunkSize);
    for (std::size_t offset = 0; offset < answer.body.size(); offset += pieceSize) {
      if (answer.chunkDelay.count() > 0) {
        asio::steady_timer timer(*io, answer.chunkDelay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      beast::get_lowest_layer(stream).expires_after(kIoTimeout);
      const std::string_view piece = std::string_view(answer.body).substr(offset, pieceSize);
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece.data(), piece.size())),
                                 asio::use_awaitable);
    }
    co_await asio::async_write(stream, http::make_chunk_last(), asio::use_awaitable);
  }

  ScriptedResponse answerFor(const RecordedRequest& request) {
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
      return handler(request);
    } catch (const std::exception& error) {
      return ScriptedResponse::text(std::string("the test's handler failed: ") + error.what(), 500);
    }
  }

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

FakeHttpServer::~FakeHttpServer() = default;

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
  if (responses.empty()) {
    throw std::invalid_argument("onSequence needs at least one response");
  }
  struct Sequence {
    std::mutex mutex;
    std::vector<ScriptedResponse> responses;
    std::size_t next = 0;  // guarded by mutex
  };
  auto sequence = std::make_shared<Sequence>();
  sequence->responses = std::move(responses);
  impl_->addRoute(std::move(method), std::move(path), [sequence](const RecordedRequest&) {
    std::lock_guard lock(sequence->mutex);
    const std::size_t index = std::min(sequence->next, sequence->responses.size() - 1);
    ++sequence->next;
    return sequence->responses[index];
  });
}

void FakeHttpServer::onUnmatched(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->unmatched = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->requestArrived.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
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
