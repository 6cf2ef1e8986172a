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

// A camera's clip of an odd height: `seconds` of MPEG-2 pictures of 720x405 at 25 a second (a 16:9
// picture of square pixels), every pixel of them light grey, with MP2 sound, in a program stream.
// ffmpeg's encoder takes no odd height, so the pictures are coded at 720x404 and each sequence
// header then tells 405 rows (the macroblocks cover 416, so the stream decodes as any 405-row one
// does). A cached fixture; throws when ffmpeg is missing or the header is not where it should be.
std::filesystem::path oddHeightCameraClip(double seconds);

}  // namespace marquelle::testing
