#include "support/SparseProgramStreams.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "support/MediaFixtures.h"

namespace marquelle::testing {

std::filesystem::path sparselyTimedProgramStream(const std::string& encoder, const std::string& size, int rate,
                                                 double seconds, double firstTime) {
  const std::filesystem::path elementary = programFixture(
      fmt::format("untimed-{}-{}-{}.{}", encoder, size, rate, encoder == "mpeg1video" ? "m1v" : "m2v"),
      {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
       fmt::format("testsrc2=size={}:rate={}:duration={}", size, rate, seconds), "-c:v", encoder, "-f", encoder,
       std::string(kProgramOutput)});
  std::ifstream in(elementary, std::ios::binary);
  const std::string video((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Laid out as a demo clip's muxer writes it: packs of 2048 bytes at 1.8 Mbit/s, each pack's clock
  // reference where that rate puts it, the first holding the system header and padding alone, each
  // later one a PES packet padded to the pack's end. The demuxer guesses a length from that rate,
  // well short of what the pictures last.
  constexpr std::size_t kPack = 2048;
  constexpr std::uint32_t kMuxRate = 4500;  // in units of 50 bytes a second
  const auto pack = [&](std::size_t index) {
    const std::uint64_t scr = index * kPack * 90000 / (kMuxRate * 50);
    std::string header("\x00\x00\x01\xba", 4);
    header += static_cast<char>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
    header += static_cast<char>((scr >> 20) & 0xff);
    header += static_cast<char>(0x04 | ((scr >> 12) & 0xf8) | ((scr >> 13) & 0x03));
    header += static_cast<char>((scr >> 5) & 0xff);
    header += static_cast<char>(0x04 | ((scr << 3) & 0xf8));
    header += '\x01';
    header += static_cast<char>((kMuxRate >> 14) & 0xff);
    header += static_cast<char>((kMuxRate >> 6) & 0xff);
    header += static_cast<char>(((kMuxRate << 2) & 0xfc) | 0x03);
    header += '\xf8';
    return header;
  };
  const auto packet = [](std::uint8_t stream, const std::string& body) {
    return std::string("\x00\x00\x01", 3) + static_cast<char>(stream) + static_cast<char>(body.size() >> 8) +
           static_cast<char>(body.size() & 0xff) + body;
  };
  // What is left of a pack, as a padding packet.
  const auto padded = [&](std::string& out) {
    const std::size_t left = kPack - out.size() % kPack;
    if (left == 0 || left == kPack) return;
    out += packet(0xbe, std::string(left - 6, '\xff'));
  };
  std::string out = pack(0);
  // The system header: the rate, one video stream with its buffer bound.
  out += packet(0xbb, std::string("\x80\x23\x29\x04\x21\x7f\xe0\xe0\x2e", 9));
  padded(out);
  bool first = true;
  for (std::size_t at = 0, index = 1; at < video.size(); ++index) {
    std::string header;
    if (first && firstTime >= 0) {
      const auto t = static_cast<std::uint64_t>(std::llround(firstTime * 90000));
      header = {'\x80',
                '\x80',
                '\x05',
                static_cast<char>(0x21 | ((t >> 29) & 0x0e)),
                static_cast<char>((t >> 22) & 0xff),
                static_cast<char>(0x01 | ((t >> 14) & 0xfe)),
                static_cast<char>((t >> 7) & 0xff),
                static_cast<char>(0x01 | ((t << 1) & 0xfe))};
    } else {
      header = {'\x80', '\x00', '\x00'};
    }
    out += pack(index);
    // Room for the PES packet's own six bytes and a padding packet's, at the least.
    const std::size_t room = kPack - 14 - 6 - header.size() - 8;
    const std::string payload = video.substr(at, room);
    out += packet(0xe0, header + payload);
    padded(out);
    at += payload.size();
    first = false;
  }
  out += std::string("\x00\x00\x01\xb9", 4);
  return byteFixture(fmt::format("sparsely-timed-packed-{}-{}-{}-{}-{}.mpg", encoder, size, rate, seconds, firstTime), out);
}

std::filesystem::path oddHeightCameraClip(double seconds) {
  const std::filesystem::path even = programFixture(
      fmt::format("camera-720x404-{}.mpg", seconds),
      {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
       fmt::format("color=c=0xC0C0C0:size=720x404:rate=25:duration={}", seconds), "-f", "lavfi", "-i",
       fmt::format("sine=frequency=440:sample_rate=48000:duration={}", seconds), "-c:v", "mpeg2video", "-b:v", "4M",
       "-c:a", "mp2", "-ac", "2", "-f", "vob", std::string(kProgramOutput)});
  std::ifstream in(even, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A sequence header: its start code, then 12 bits of width (720) and 12 of height (404).
  const std::string header("\x00\x00\x01\xb3\x2d\x01\x94", 7);
  int found = 0;
  for (std::size_t at = bytes.find(header); at != std::string::npos; at = bytes.find(header, at + header.size())) {
    bytes[at + 6] = '\x95';
    ++found;
  }
  if (found == 0) throw std::runtime_error("no 720x404 sequence header in the camera clip");
  return byteFixture(fmt::format("camera-720x405-{}.mpg", seconds), bytes);
}

}  // namespace marquelle::testing
