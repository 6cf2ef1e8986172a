#include "media/MpegAudioFrameTable.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>

namespace marquelle {
namespace {

// How far after the tag the first frame is looked for (padding, a stray byte or two).
constexpr std::size_t kFrameSearch = 64 * 1024;
// Room for the first frame itself (at most 2,881 bytes for layer III at 8 kHz and 160 kbit/s).
constexpr std::size_t kFirstFrame = 4096;

std::uint8_t byteAt(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// The size of an ID3v2 tag at the start of `bytes` (header, body and footer); 0 without one.
std::size_t id3v2Size(std::string_view bytes) {
  if (bytes.size() < 10 || bytes.substr(0, 3) != "ID3") return 0;
  std::size_t body = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if ((byteAt(bytes, i) & 0x80) != 0) return 0;  // not a tag: its size is stored 7 bits a byte
    body = (body << 7) | byteAt(bytes, i);
  }
  const bool footer = (byteAt(bytes, 5) & 0x10) != 0;
  return 10 + body + (footer ? 10 : 0);
}

// Where the Xing header begins inside a layer III frame: after the 4-byte frame header and the side
// information, whose size depends on the MPEG version and on whether the frame is mono.
std::optional<std::size_t> xingOffset(std::string_view frame) {
  if (frame.size() < 4 || byteAt(frame, 0) != 0xFF || (byteAt(frame, 1) & 0xE0) != 0xE0) return std::nullopt;
  const unsigned version = (byteAt(frame, 1) >> 3) & 0x3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const unsigned layer = (byteAt(frame, 1) >> 1) & 0x3;    // 1: layer III
  const unsigned bitrate = byteAt(frame, 2) >> 4;
  const unsigned rate = (byteAt(frame, 2) >> 2) & 0x3;
  if (version == 1 || layer == 0 || bitrate == 0xF || rate == 0x3) return std::nullopt;
  const bool mono = (byteAt(frame, 3) >> 6) == 0x3;
  const std::size_t sideInformation = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  return layer == 1 ? std::optional<std::size_t>(4 + sideInformation) : std::optional<std::size_t>(0);
}

bool holdsAt(std::string_view frame, std::size_t at, std::string_view mark) {
  return at + mark.size() <= frame.size() && frame.substr(at, mark.size()) == mark;
}

}  // namespace

bool beginsWithMpegAudioFrameTable(std::string_view start) {
  std::size_t at = id3v2Size(start);
  for (const std::size_t end = std::min(start.size(), at + kFrameSearch); at + 4 <= end; ++at) {
    const std::string_view frame = start.substr(at, kFirstFrame);
    const std::optional<std::size_t> xing = xingOffset(frame);
    if (!xing) continue;
    // The first frame decides: only a layer III stream carries a table, and only in its first frame.
    if (*xing == 0) return false;
    constexpr std::size_t kVbriOffset = 4 + 32;
    return holdsAt(frame, *xing, "Xing") || holdsAt(frame, *xing, "Info") || holdsAt(frame, kVbriOffset, "VBRI");
  }
  return false;
}

bool fileBeginsWithMpegAudioFrameTable(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string header(10, '\0');
  file.read(header.data(), static_cast<std::streamsize>(header.size()));
  header.resize(static_cast<std::size_t>(file.gcount()));
  // Embedded art can make the tag megabytes long: read past it, not through it.
  const std::size_t tag = id3v2Size(header);
  file.clear();
  file.seekg(static_cast<std::streamoff>(tag));
  std::string start(kFrameSearch + kFirstFrame, '\0');
  file.read(start.data(), static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<std::size_t>(file.gcount()));
  return beginsWithMpegAudioFrameTable(start);
}

}  // namespace marquelle
