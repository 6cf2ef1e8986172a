#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace marquelle {

// How reading a request head ended.
struct RequestHead {
  enum class Outcome { complete, tooLarge, failed };
  Outcome outcome = Outcome::failed;
  std::size_t length = 0;             // complete: its bytes at the start of the buffer, blank line included
  boost::system::error_code error;  // failed: why the read ended (closed, cut by a deadline)
};

// Reads an HTTP request head into `buffer` as the network splits it, one piece per read, until
// the blank line that ends it; what the buffer already holds counts (a request pipelined behind the
// last one). A head that has not ended within `maxHead` bytes is too large. Bytes after the head
// (a body, the next request) stay in the buffer behind it. `progressed` is told of every piece that
// comes, so that a connection whose head is arriving can keep its place. The caller bounds the time
// and keeps `stream` and `buffer` alive until the read ends.
template <typename Stream>
boost::asio::awaitable<RequestHead> readRequestHead(Stream& stream, boost::asio::streambuf& buffer, std::size_t maxHead,
                                                    std::function<void()> progressed) {
  RequestHead head;
  for (;;) {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (const std::size_t end = held.find("\r\n\r\n"); end != std::string_view::npos && end + 4 <= maxHead) {
      head.outcome = RequestHead::Outcome::complete;
      head.length = end + 4;
      co_return head;
    }
    if (buffer.size() >= maxHead) {
      head.outcome = RequestHead::Outcome::tooLarge;
      co_return head;
    }
    const std::size_t got = co_await stream.async_read_some(
        buffer.prepare(maxHead - buffer.size()), boost::asio::redirect_error(boost::asio::use_awaitable, head.error));
    if (head.error) {
      head.outcome = RequestHead::Outcome::failed;
      co_return head;
    }
    buffer.commit(got);
    if (progressed) progressed();
  }
}

}  // namespace marquelle
