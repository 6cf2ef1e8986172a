#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace marquelle {

// How a request head says its body is framed. A listener that answers one request after another
// on a connection must read a body however it is framed, or the body's bytes would be read as the
// next request (behind a proxy, a request smuggled past it); framing a proxy might read otherwise
// is `unclear`, answered 400 and closed.
struct BodyFraming {
  enum class Kind {
    none,     // no body
    length,   // Content-Length: `length` bytes
    chunked,  // Transfer-Encoding whose last coding is chunked
    unclear,  // both fields, a Content-Length that is not one decimal, another last coding, a
              // framing field with space before its colon or folded onto a next line
  };
  Kind kind = Kind::none;
  std::uint64_t length = 0;
};

// The framing of the body of the request whose head is `head` (its request line, then its fields,
// each line ending in CRLF; the blank line may be there or not).
BodyFraming requestBodyFraming(std::string_view head);

// Whether the head asks for a go-ahead ("Expect: 100-continue") before its client sends the body.
bool expectsContinue(std::string_view head);

// How reading a request body ended.
struct RequestBody {
  enum class Outcome {
    complete,   // all of it read (none, when the head announced none)
    tooLarge,   // more than the bound: the rest is unread
    malformed,  // chunk framing that does not parse, or framing that is unclear
    failed,     // the connection ended or failed before the body did
  };
  Outcome outcome = Outcome::complete;
  std::string bytes;                // complete: the body, chunk framing taken off
  std::size_t received = 0;         // the body's bytes read so far
  boost::system::error_code error;  // failed: why
};

namespace detail {
// The head given to the library's parser: it names only the framing, which is all the parser is
// asked to decode (the request's own head was read and judged by the listener).
std::string framingHead(const BodyFraming& framing);
}  // namespace detail

// Reads the body that `framing` announces, at most `maxBody` bytes of it (and, for chunks, at most
// twice that and 4 KiB more on the wire: the framing bytes are bounded too), taking first what
// `buffer` already holds behind the head. Bytes after the body (the next request) stay in
// `buffer`. `progressed` is told of every piece read, so a connection whose body is arriving
// keeps its place. The caller bounds the time and keeps `stream` and `buffer` alive until it ends.
template <typename Stream>
boost::asio::awaitable<RequestBody> readRequestBody(Stream& stream, boost::asio::streambuf& buffer,
                                                    BodyFraming framing, std::size_t maxBody,
                                                    std::function<void()> progressed) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  RequestBody body;
  if (framing.kind == BodyFraming::Kind::none) co_return body;
  if (framing.kind == BodyFraming::Kind::unclear) {
    body.outcome = RequestBody::Outcome::malformed;
    co_return body;
  }
  if (framing.kind == BodyFraming::Kind::length && framing.length > maxBody) {
    body.outcome = RequestBody::Outcome::tooLarge;
    co_return body;
  }
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(maxBody);
  boost::system::error_code ec;
  const std::string head = detail::framingHead(framing);
  parser.put(asio::buffer(head), ec);
  const std::size_t maxWire = 2 * maxBody + 4096;
  std::size_t wire = 0;
  for (;;) {
    std::size_t used = 0;
    if (buffer.size() > 0) {
      used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      wire += used;
      body.received = parser.get().body().size();
      if (parser.is_done()) break;
      if (ec == http::error::body_limit) {
        body.outcome = RequestBody::Outcome::tooLarge;
        co_return body;
      }
      if (ec && ec != http::error::need_more) {
        body.outcome = RequestBody::Outcome::malformed;
        co_return body;
      }
      if (used > 0) continue;
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    if (wire + buffer.size() > maxWire || room == 0) {
      body.outcome = RequestBody::Outcome::tooLarge;
      co_return body;
    }
    const std::size_t got = co_await stream.async_read_some(
        buffer.prepare(std::min<std::size_t>(room, 16 * 1024)), asio::redirect_error(asio::use_awaitable, body.error));
    if (body.error) {
      body.outcome = RequestBody::Outcome::failed;
      co_return body;
    }
    buffer.commit(got);
    if (progressed) progressed();
  }
  body.bytes = parser.release().body();
  co_return body;
}

}  // namespace marquelle
