/*
 * Rewrites the frame numbers in a FLAC file's frame headers while leaving the audio data as it is,
 * and builds song and film fixtures from the result. The metadata blocks are skipped first, then
 * frame starts are found by header layout and checksums, and finally each chosen frame gets a new
 * number. As the coded number may change length, both the header's CRC-8 and the frame's CRC-16
 * are computed afresh.
 */
#include "support/FlacFrameNumbers.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "support/MediaFixtures.h"

namespace marquelle::testing {
namespace {

// Polynomial 0x07, start value 0, highest bit first. The single byte 0x01 is shifted up to 0x80
// and then gives 0x07.
std::uint8_t crc8(std::string_view bytes) {
  std::uint8_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// The same method with polynomial 0x8005: each byte enters at the top, and 0x01 gives 0x8005.
std::uint16_t crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    }
  }
  return crc;
}

// The cast matters where char is signed: 0xFF would otherwise compare as -1. The index is not
// checked here.
std::uint8_t at(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// Where a frame header's number begins and ends, and where its CRC-8 lies; none when the bytes at
// `from` are no frame header.
struct HeaderLayout {
  std::size_t numberBegin = 0;
  // One past the last byte of the number.
  std::size_t numberEnd = 0;
  std::size_t crc = 0;
};

std::optional<HeaderLayout> headerAt(std::string_view bytes, std::size_t from) {
  // Needs the four fixed bytes and the number's first. The mask accepts 0xF8 and 0xF9 as second
  // byte, since the lowest bit only tells the blocking strategy.
  if (from + 5 > bytes.size() || at(bytes, from) != 0xFF || (at(bytes, from + 1) & 0xFE) != 0xF8) return std::nullopt;
  HeaderLayout layout;
  layout.numberBegin = from + 4;
  const std::uint8_t lead = at(bytes, layout.numberBegin);
  int length = 1;
  // The leading one bits give the length: 0xE1 is 1110 0001, so three bytes. A single one marks a
  // continuation byte and eight ones no valid length, so both are refused.
  if (lead & 0x80) {
    length = 0;
    while (length < 8 && (lead & (0x80 >> length))) ++length;
    if (length < 2 || length > 7) return std::nullopt;
  }
  layout.numberEnd = layout.numberBegin + static_cast<std::size_t>(length);
  std::size_t end = layout.numberEnd;
  const unsigned blockCode = at(bytes, from + 2) >> 4;
  const unsigned rateCode = at(bytes, from + 2) & 0x0F;
  // Some block size and sample rate codes put their value in one or two extra bytes after the
  // number; the CRC-8 comes behind these.
  end += blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
  end += rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
  if (end >= bytes.size()) return std::nullopt;
  layout.crc = end;
  if (crc8(bytes.substr(from, end - from)) != at(bytes, end)) return std::nullopt;
  return layout;
}

// The number as a FLAC header codes it (UTF-8's scheme stretched to 36 bits), in `bytes` bytes.
std::string coded(std::uint64_t number, int bytes) {
  std::string out;
  if (bytes == 1) {
    out.push_back(static_cast<char>(number));
    return out;
  }
  // As many leading ones as there are bytes: 300 in two bytes has lead 0xC0, giving 0xC4 0xAC.
  // With seven bytes the lead carries no number bits, so the number must be below 2^36.
  const auto lead = static_cast<std::uint8_t>((0xFF00 >> bytes) & 0xFF);
  out.push_back(static_cast<char>(lead | (number >> (6 * (bytes - 1)))));
  for (int i = bytes - 2; i >= 0; --i) out.push_back(static_cast<char>(0x80 | ((number >> (6 * i)) & 0x3F)));
  return out;
}

// A form of n bytes, from two up, holds 5n + 1 bits: 2047 still fits in two, 2048 takes three.
int shortestLength(std::uint64_t number) {
  if (number < 0x80) return 1;
  int bytes = 2;
  while (bytes < 7 && number >= (std::uint64_t{1} << (5 * bytes + 1))) ++bytes;
  return bytes;
}

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string renumberedFlacFrames(std::string_view flac, const std::vector<FrameRenumbering>& changes) {
  if (flac.size() < 8 || flac.substr(0, 4) != "fLaC") throw std::runtime_error("not a FLAC file");
  std::size_t position = 4;
  for (bool last = false; !last;) {
    if (position + 4 > flac.size()) throw std::runtime_error("metadata blocks cut short");
    // The top bit of a block's first byte marks the last block; the next three are its length,
    // high byte first. A length of 34 moves position by 38.
    last = (at(flac, position) & 0x80) != 0;
    position += 4 + ((static_cast<std::size_t>(at(flac, position + 1)) << 16) |
                     (static_cast<std::size_t>(at(flac, position + 2)) << 8) | at(flac, position + 3));
  }
  // A frame ends where the next header begins whose bytes before it check as this frame's CRC-16.
  std::vector<std::size_t> starts;
  for (std::size_t i = position; i + 1 < flac.size(); ++i) {
    if (!headerAt(flac, i)) continue;
    // Audio data can look like a header by chance, so a later start also needs the two bytes
    // before it to match the CRC-16 of the frame so far. The distance check keeps the length from
    // wrapping below zero.
    if (starts.empty() || (i >= starts.back() + 2 &&
                           crc16(flac.substr(starts.back(), i - 2 - starts.back())) ==
                               ((static_cast<std::uint16_t>(at(flac, i - 2)) << 8) | at(flac, i - 1)))) {
      starts.push_back(i);
    }
  }
  // The end of the file closes the last frame, so starts has one entry more than there are frames.
  starts.push_back(flac.size());
  std::string out(flac.substr(0, position));
  for (std::size_t frame = 0; frame + 1 < starts.size(); ++frame) {
    const std::string_view bytes = flac.substr(starts[frame], starts[frame + 1] - starts[frame]);
    const FrameRenumbering* change = nullptr;
    for (const FrameRenumbering& c : changes) {
      // No break, so the last of several changes for one frame counts.
      if (c.frame == static_cast<int>(frame)) change = &c;
    }
    if (change == nullptr) {
      out.append(bytes);
      continue;
    }
    const HeaderLayout layout = *headerAt(bytes, 0);
    std::string header(bytes.substr(0, layout.numberBegin));
    // The long form takes seven bytes whatever the number: 5 becomes FE 80 80 80 80 80 85.
    header += coded(change->number, change->longForm ? 7 : shortestLength(change->number));
    header.append(bytes.substr(layout.numberEnd, layout.crc - layout.numberEnd));
    header.push_back(static_cast<char>(crc8(header)));
    std::string rewritten = header;
    // Takes the rest of the frame without the old CRC-8 and without the two bytes of the old
    // CRC-16, which is appended anew, high byte first.
    rewritten.append(bytes.substr(layout.crc + 1, bytes.size() - 2 - (layout.crc + 1)));
    const std::uint16_t check = crc16(rewritten);
    rewritten.push_back(static_cast<char>(check >> 8));
    rewritten.push_back(static_cast<char>(check & 0xFF));
    out += rewritten;
  }
  // A change for a frame that does not exist throws instead of leaving the file silently
  // unchanged. With three frames, starts has four entries and the highest index allowed is 2.
  for (const FrameRenumbering& c : changes) {
    if (c.frame < 0 || static_cast<std::size_t>(c.frame) + 1 >= starts.size()) {
      throw std::runtime_error("the file has no frame " + std::to_string(c.frame));
    }
  }
  return out;
}

// The label is the only part of the file name that reflects the changes, so different changes to
// one kind need different labels.
std::filesystem::path renumberedSyncSong(const SyncFilmKind& kind, std::string_view label,
                                         const std::vector<FrameRenumbering>& changes) {
  const std::string bytes = renumberedFlacFrames(readAll(syncSong(kind, "flac")), changes);
  return byteFixture("sync-song-" + kind.name() + "-" + std::string(label) + ".flac", bytes);
}

std::filesystem::path renumberedSyncFilm(const SyncFilmKind& kind, std::string_view label,
                                         const std::vector<FrameRenumbering>& changes) {
  const std::filesystem::path song = renumberedSyncSong(kind, label, changes);
  // Takes the picture from the film and the sound from the renumbered song. Copying the streams is
  // essential, as encoding the sound again would number its frames afresh.
  return programFixture("sync-" + kind.name() + "-" + std::string(label) + ".mkv",
                        {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-i", syncFilm(kind).string(), "-i",
                         song.string(), "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", std::string(kProgramOutput)},
                        std::chrono::seconds(60));
}

}  // namespace marquelle::testing
