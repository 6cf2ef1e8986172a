/*
 * Builds the bytes that poll clients receive: a complete HTTP/1.1 response in one string, and
 * envelopes prefixed with their length. The functions keep no state; frames joined end to end can
 * form the body of one response.
 */
#include <fmt/format.h>

#include "server/HTTPPollServer.h"

namespace marquelle {

std::string HTTPPollServer::reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string HTTPPollServer::httpResponse(int status, std::string_view contentType, std::string_view body,
                                         std::string_view extraHeaders) {
  // `extraHeaders` goes in verbatim, so each header in it must end with its own CRLF, as
  // "Retry-After: 1\r\n" does.
  std::string response = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                                     status, reasonPhrase(status), contentType, body.size(), extraHeaders);
  response += body;
  return response;
}

std::string HTTPPollServer::frame(const std::string& envelopeBytes) {
  const auto size = static_cast<std::uint32_t>(envelopeBytes.size());
  std::string framed;
  framed.reserve(4 + envelopeBytes.size());
  // Highest byte first: an envelope of 300 bytes is announced as 00 00 01 2c.
  framed += static_cast<char>((size >> 24) & 0xff);
  framed += static_cast<char>((size >> 16) & 0xff);
  framed += static_cast<char>((size >> 8) & 0xff);
  framed += static_cast<char>(size & 0xff);
  framed += envelopeBytes;
  return framed;
}

}  // namespace marquelle
