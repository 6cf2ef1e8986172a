// The FLAC frame headers the parser's frames are timed by, and the two time lines of a stream whose
// first frame is short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/FlacFrameTimes.h"

namespace marquelle {
namespace {

struct HeaderCase {
  std::vector<guint8> bytes;
  bool fixedBlocks;
  std::uint64_t number;
  std::uint32_t samples;
};

TEST(FlacFrameHeaderTest, TellsTheNumberAndTheLength) {
  const std::vector<HeaderCase> cases = {
      // ffmpeg's first frame of a filter graph's stream: 1,024 samples (code 10), frame 0.
      {{0xFF, 0xF8, 0xAA, 0x8C, 0x00, 0x0F}, true, 0, 1024},
      // Frame 1 of 4,608 samples, given in 16 bits after the number (code 7).
      {{0xFF, 0xF8, 0x7A, 0x8C, 0x01, 0x11, 0xFF, 0x00}, true, 1, 4608},
      // Frame 200 (two bytes of UTF-8: 0xC3 0x88) of 192 samples (code 1).
      {{0xFF, 0xF8, 0x1A, 0x8C, 0xC3, 0x88, 0x00}, true, 200, 192},
      // Variable blocks: sample 4,096 (three bytes: 0xE0 0x80 0x80 is 0; 0xE1 0x80 0x80 is 4,096),
      // 256 samples given in 8 bits (code 6).
      {{0xFF, 0xF9, 0x6A, 0x8C, 0xE1, 0x80, 0x80, 0xFF, 0x00}, false, 4096, 256},
      // 4,608 as 576 x 8 (code 5), frame 5.
      {{0xFF, 0xF8, 0x5A, 0x8C, 0x05, 0x00}, true, 5, 4608},
  };
  for (const HeaderCase& c : cases) {
    const std::optional<flac::FrameHeader> header = flac::frameHeaderOf(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(header) << c.number;
    EXPECT_EQ(header->fixedBlocks, c.fixedBlocks) << c.number;
    EXPECT_EQ(header->number, c.number);
    EXPECT_EQ(header->samples, c.samples) << c.number;
  }
}

TEST(FlacFrameHeaderTest, RefusesWhatIsNoFrameHeader) {
  const std::vector<std::vector<guint8>> notHeaders = {
      {0xFF, 0xF8, 0xAA},                    // cut short
      {0x66, 0x4C, 0x61, 0x43, 0x00, 0x00},  // "fLaC"
      {0xFF, 0xF8, 0x0A, 0x8C, 0x00, 0x00},  // block size code 0 is reserved
      {0xFF, 0xF8, 0xAA, 0x8C, 0x80, 0x00},  // a continuation byte where the number begins
      {0xFF, 0xF8, 0xAA, 0x8C, 0xC3, 0x08},  // a number whose second byte is no continuation
      {0xFF, 0xF8, 0x7A, 0x8C, 0x01, 0x11},  // the 16-bit block size missing
  };
  for (const std::vector<guint8>& bytes : notHeaders) {
    EXPECT_FALSE(flac::frameHeaderOf(bytes.data(), bytes.size())) << static_cast<int>(bytes[2]);
  }
}

// Frame 0 of 1,024 samples, the rest of 4,608: the parser puts frame n at n x 1,024, the samples
// lie at 1,024 + (n - 1) x 4,608. Each time maps to the other and back, frame starts to frame
// starts and times within a frame in proportion.
TEST(FlacFrameTimesTest, TheParsersTimesAndTheSamplesTimesMapBothWays) {
  constexpr double first = 1024;
  constexpr double block = 4608;
  struct Pair {
    double parser;
    double samples;
  };
  const std::vector<Pair> pairs = {
      {0, 0}, {512, 512}, {1024, 1024}, {2048, 1024 + 4608}, {1024 + 512, 1024 + 2304},
      {58 * 1024, 1024 + 57 * 4608}, {58 * 1024 + 256, 1024 + 57 * 4608 + 1152},
  };
  for (const Pair& pair : pairs) {
    EXPECT_DOUBLE_EQ(flac::samplesTimeOf(pair.parser, first, block), pair.samples) << pair.parser;
    EXPECT_DOUBLE_EQ(flac::parserTimeOf(pair.samples, first, block), pair.parser) << pair.samples;
  }
  // 5.5 s at 48 kHz and back.
  EXPECT_NEAR(flac::samplesTimeOf(flac::parserTimeOf(264000, first, block), first, block), 264000, 1e-6);
}


// What demuxers and the parser hand a decoder besides frames: the stream's headers, among them the
// parser's own comment block, which carries no header flag.
TEST(FlacStreamHeaderTest, TellsHeadersFromFrames) {
  const std::vector<guint8> marker = {'f', 'L', 'a', 'C'};
  const std::vector<guint8> ogg = {0x7F, 'F', 'L', 'A', 'C', 0x01, 0x00, 0x00, 0x02};
  std::vector<guint8> streamInfo(38, 0x00);
  streamInfo[3] = 34;  // STREAMINFO, 34 bytes
  std::vector<guint8> comment(43, 0x00);
  comment[0] = 0x84;  // the last block, a comment, 39 bytes
  comment[3] = 39;
  for (const std::vector<guint8>& header : {marker, ogg, streamInfo, comment}) {
    EXPECT_TRUE(flac::isStreamHeader(header.data(), header.size())) << header.size();
  }
  const std::vector<guint8> frame = {0xFF, 0xF8, 0xAA, 0x8C, 0x00, 0x0F, 0x00, 0x00};
  std::vector<guint8> wrongLength = comment;
  wrongLength.pop_back();
  std::vector<guint8> unknownType = streamInfo;
  unknownType[0] = 0x07;
  for (const std::vector<guint8>& other : {frame, wrongLength, unknownType}) {
    EXPECT_FALSE(flac::isStreamHeader(other.data(), other.size())) << other.size();
  }
}

struct PlacedCase {
  std::string name;
  std::vector<std::uint64_t> numbers;  // frame numbers in stream order; frame 0 of 1,024 samples, the rest 4,608
  std::vector<std::uint64_t> places;   // where each frame begins, in samples
};

// Frames are placed by their numbers while the numbers follow, and by the samples before them
// where a number does not follow (one that jumps to 2^30, runs back or repeats, or a frame lost),
// and so are the frames after it: the sound goes on back to back, as a decoder plays it.
TEST(FlacFramePlacerTest, PlacesByNumberAndWhereNumbersBreakByTheSamplesBefore) {
  constexpr std::uint64_t first = 1024;
  constexpr std::uint64_t block = 4608;
  const auto at = [&](std::uint64_t frame) { return frame == 0 ? 0 : first + (frame - 1) * block; };
  const std::vector<PlacedCase> cases = {
      {"numbers that follow", {0, 1, 2, 3}, {at(0), at(1), at(2), at(3)}},
      {"a number that jumps", {0, 1, 2, 1u << 30, 4, 5}, {at(0), at(1), at(2), at(3), at(4), at(5)}},
      {"a leap whose numbers go on", {0, 1, 1000, 1001, 1002}, {at(0), at(1), at(2), at(3), at(4)}},
      {"a number that runs back", {0, 1, 2, 1, 4, 5}, {at(0), at(1), at(2), at(3), at(4), at(5)}},
      {"a number repeated", {0, 1, 2, 2, 3}, {at(0), at(1), at(2), at(3), at(4)}},
      {"a frame lost", {0, 1, 2, 4, 5}, {at(0), at(1), at(2), at(3), at(4)}},
      {"a number 36 bits long", {0, 1, (1ull << 36) - 1, 3}, {at(0), at(1), at(2), at(3)}},
  };
  for (const PlacedCase& c : cases) {
    SCOPED_TRACE(c.name);
    flac::FramePlacer placer;
    placer.setLargestBlock(static_cast<std::uint32_t>(block));
    for (std::size_t i = 0; i < c.numbers.size(); ++i) {
      const std::uint32_t samples = c.numbers[i] == 0 ? first : block;
      EXPECT_EQ(placer.place({true, c.numbers[i], samples}), c.places[i]) << "frame " << i;
    }
  }
}

// After a seek the first frame is placed by its number, with frame 0's length and the later frames'
// as they were learned; a stream entered after frame 0 places nothing but frame 0 until it is seen.
TEST(FlacFramePlacerTest, AfterASeekTheFirstFrameIsPlacedByItsNumber) {
  flac::FramePlacer placer;
  placer.setLargestBlock(4608);
  EXPECT_EQ(placer.place({true, 7, 4608}), std::nullopt);
  placer.restart();
  EXPECT_EQ(placer.place({true, 0, 1024}), 0u);
  EXPECT_EQ(placer.place({true, 1, 4608}), 1024u);
  placer.restart();
  EXPECT_EQ(placer.place({true, 50, 4608}), 1024u + 49u * 4608u);
  EXPECT_EQ(placer.place({true, 51, 4608}), 1024u + 50u * 4608u);
  EXPECT_FALSE(placer.lastOffItsNumber());
  EXPECT_EQ(placer.place({true, 9, 4608}), 1024u + 51u * 4608u);
  EXPECT_TRUE(placer.lastOffItsNumber());
}

}  // namespace
}  // namespace marquelle
