#include "support/SparseProgramStreams.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>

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
  // An MPEG-2 pack header: clock reference 0, 10.08 Mbit/s, no stuffing.
  const std::string pack("\x00\x00\x01\xba\x44\x00\x04\x00\x04\x01\x01\x89\xc3\xf8", 14);
  std::string out;
  bool first = true;
  for (std::size_t at = 0; at < video.size(); at += 2000) {
    const std::string payload = video.substr(at, 2000);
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
    const std::size_t length = header.size() + payload.size();
    out += pack + std::string("\x00\x00\x01\xe0", 4) + static_cast<char>(length >> 8) +
           static_cast<char>(length & 0xff) + header + payload;
    first = false;
  }
  out += std::string("\x00\x00\x01\xb9", 4);
  return byteFixture(fmt::format("sparsely-timed-{}-{}-{}-{}-{}.mpg", encoder, size, rate, seconds, firstTime), out);
}

}  // namespace marquelle::testing
