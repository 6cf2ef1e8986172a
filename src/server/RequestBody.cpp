#include "server/RequestBody.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

namespace marquelle {

namespace {

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The pieces of a comma-separated list, trimmed; empty pieces kept (a list "5,,5" is not clear).
std::vector<std::string_view> listItems(std::string_view value) {
  std::vector<std::string_view> items;
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    items.push_back(trimmed(value.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

// One to 18 decimal digits, nothing else: a sign, a space inside or a number past what the
// server counts in is not a length.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Each field line of the head after its request line, without its CRLF.
template <typename Visit>
void forEachFieldLine(std::string_view head, Visit&& visit) {
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.empty()) return;
    visit(line);
    start = end;
  }
}

}  // namespace

BodyFraming requestBodyFraming(std::string_view head) {
  bool unclear = false;
  bool lastWasFraming = false;
  std::optional<std::uint64_t> length;
  bool hasLength = false;
  std::vector<std::string_view> codings;
  bool hasCodings = false;
  forEachFieldLine(head, [&](std::string_view line) {
    // A folded line continues the field before it: one that continues a framing field could be
    // read two ways.
    if (line.front() == ' ' || line.front() == '\t') {
      unclear = unclear || lastWasFraming;
      return;
    }
    const std::size_t colon = line.find(':');
    const std::string_view rawName = colon == std::string_view::npos ? line : line.substr(0, colon);
    const std::string_view name = trimmed(rawName);
    const bool isLength = boost::beast::iequals(name, "Content-Length");
    const bool isCodings = boost::beast::iequals(name, "Transfer-Encoding");
    lastWasFraming = isLength || isCodings;
    if (!lastWasFraming) return;
    if (colon == std::string_view::npos || name.size() != rawName.size()) {
      unclear = true;
      return;
    }
    const std::string_view value = line.substr(colon + 1);
    if (isCodings) {
      hasCodings = true;
      for (const std::string_view coding : listItems(value)) {
        if (!coding.empty()) codings.push_back(coding);
      }
      return;
    }
    hasLength = true;
    for (const std::string_view item : listItems(value)) {
      const std::optional<std::uint64_t> number = decimal(item);
      if (!number || (length && *length != *number)) {
        unclear = true;
        return;
      }
      length = number;
    }
  });
  if (unclear || (hasLength && hasCodings)) return {BodyFraming::Kind::unclear};
  if (hasCodings) {
    const auto isChunked = [](std::string_view coding) { return boost::beast::iequals(coding, "chunked"); };
    // Chunked must be the last coding, and only once: otherwise the body's end is not known.
    if (codings.empty() || !isChunked(codings.back()) ||
        std::count_if(codings.begin(), codings.end(), isChunked) != 1) {
      return {BodyFraming::Kind::unclear};
    }
    return {BodyFraming::Kind::chunked};
  }
  if (length && *length > 0) return {BodyFraming::Kind::length, *length};
  return {};
}

bool expectsContinue(std::string_view head) {
  bool expects = false;
  forEachFieldLine(head, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !boost::beast::iequals(trimmed(line.substr(0, colon)), "Expect")) return;
    expects = expects || boost::beast::iequals(trimmed(line.substr(colon + 1)), "100-continue");
  });
  return expects;
}

namespace detail {

std::string framingHead(const BodyFraming& framing) {
  if (framing.kind == BodyFraming::Kind::chunked) return "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  return fmt::format("POST / HTTP/1.1\r\nContent-Length: {}\r\n\r\n", framing.length);
}

}  // namespace detail

}  // namespace marquelle
