#pragma once

#include <filesystem>
#include <string>

namespace marquelle::testing {

// A short program stream as muxers that stamp few or no pictures write it (a logo clip, a demo's
// short film): `seconds` of ffmpeg's test pictures of `size` ("320x240") at `rate`, coded with
// `encoder` ("mpeg1video" or "mpeg2video"), in 2048-byte packs of one PES packet each at a low
// mux rate, of which only the first carries a time (`firstTime`, or none at all when negative), without sound. Its container
// tells no length. A cached fixture (MediaFixtures.h); throws when ffmpeg is missing.
std::filesystem::path sparselyTimedProgramStream(const std::string& encoder, const std::string& size, int rate,
                                                 double seconds, double firstTime);

}  // namespace marquelle::testing
