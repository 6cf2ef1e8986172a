/*
 * Checks that a table is recognised only at its exact place in an MP3's first frame. The first
 * test builds short streams in memory from a header, a marker at a chosen offset and filler,
 * sometimes behind an ID3 tag, and asks about the bytes directly. The second asks the file-reading
 * counterpart about songs encoded by ffmpeg with and without the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/MpegAudioFrameTable.h"
#include "support/MediaFixtures.h"

namespace marquelle {
namespace {

namespace fixtures = marquelle::testing;

// Takes ints because a value above 0x7F would not narrow to a signed char inside braces; zero
// bytes are kept, as nothing here relies on a terminator.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// Frame headers: MPEG-1 layer III 128 kbit/s 44.1 kHz joint stereo and mono, MPEG-2 layer III
// 64 kbit/s 22.05 kHz stereo, MPEG-1 layer II stereo.
const std::string kStereo = bytes({0xFF, 0xFB, 0x90, 0x64});
// The top two bits of the last byte give the channel mode: 01 in 0x64, 11 (mono) in 0xC4.
const std::string kMono = bytes({0xFF, 0xFB, 0x90, 0xC4});
const std::string kMpeg2Stereo = bytes({0xFF, 0xF3, 0x80, 0x64});
const std::string kLayerTwo = bytes({0xFF, 0xFD, 0x90, 0x64});

// A frame: its header, `mark` after `offset` bytes of side information, and room after it.
std::string frame(const std::string& header, std::size_t offset, const std::string& mark) {
  // The filler holds no 0xFF, so it cannot be taken for another frame's sync. With an offset of 32
  // the result is 440 bytes, more than the 417 of a 128 kbit/s frame at 44.1 kHz.
  return header + std::string(offset, '\0') + mark + std::string(400, '\x55');
}

// An ID3v2.4 tag of `body` bytes (its size in 7-bit bytes).
std::string id3(const std::string& body) {
  const std::size_t n = body.size();
  // The size leaves out the ten header bytes: a body of 319 bytes is written as 0, 0, 2, 63, since
  // 2 * 128 + 63 = 319.
  return "ID3" + bytes({4, 0, 0, static_cast<int>((n >> 21) & 0x7F), static_cast<int>((n >> 14) & 0x7F),
                        static_cast<int>((n >> 7) & 0x7F), static_cast<int>(n & 0x7F)}) +
         body;
}

TEST(MpegAudioFrameTableTest, FindsTheTableInTheFirstFrameOnly) {
  struct Case {
    const char* name;
    std::string start;
    bool table;
  };
  const std::vector<Case> cases = {
      {"Xing after a stereo frame's side information", frame(kStereo, 32, "Xing"), true},
      {"Info (a constant-rate file's table)", frame(kStereo, 32, "Info"), true},
      {"Xing after a mono frame's side information", frame(kMono, 17, "Xing"), true},
      {"Xing at the stereo place in a mono frame", frame(kMono, 32, "Xing"), false},
      {"MPEG-2's shorter side information", frame(kMpeg2Stereo, 17, "Xing"), true},
      {"VBRI", frame(kStereo, 32, "VBRI"), true},
      {"a frame of sound", frame(kStereo, 32, "\x12\x34\x56\x78"), false},
      {"a table in the second frame", frame(kStereo, 32, "abcd") + frame(kStereo, 32, "Xing"), false},
      {"after an ID3v2 tag that mentions Xing", id3("TIT2 Xing Info VBRI" + std::string(300, '\0')) +
                                                   frame(kStereo, 32, "Xing"),
       true},
      {"a tag that mentions Xing before a frame of sound",
       id3("TXXX Xing" + std::string(20, '\0')) + frame(kStereo, 32, "abcd"), false},
      {"padding before the first frame", std::string(3, '\0') + frame(kStereo, 32, "Info"), true},
      {"a layer II stream", frame(kLayerTwo, 32, "Xing"), false},
      {"no frame at all", std::string(2000, '\x20'), false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(beginsWithMpegAudioFrameTable(c.start), c.table) << c.name;
}

TEST(MpegAudioFrameTableTest, ReadsFilesAsEncodersWriteThem) {
  if (!fixtures::programAvailable("ffmpeg")) GTEST_SKIP() << "the songs are made with ffmpeg";
  // ffmpeg puts an ID3v2 tag first and, unless told not to, a Xing table in the first frame.
  const auto song = [](const std::string& name, const std::vector<std::string>& table) {
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=44100", "-t", "3", "-c:a", "libmp3lame",
                                          "-q:a", "4"};
    // The extra options must come before the output, because ffmpeg applies options to the file
    // that follows them.
    arguments.insert(arguments.end(), table.begin(), table.end());
    arguments.emplace_back(fixtures::kProgramOutput);
    return fixtures::programFixture(name, arguments).string();
  };
  EXPECT_TRUE(fileBeginsWithMpegAudioFrameTable(song("table-vbr.mp3", {})));
  EXPECT_FALSE(fileBeginsWithMpegAudioFrameTable(song("table-none.mp3", {"-write_xing", "0"})));
  // A file that cannot be opened must answer false; an exception would fail the test.
  EXPECT_FALSE(fileBeginsWithMpegAudioFrameTable("/nonexistent/song.mp3"));
}

}  // namespace
}  // namespace marquelle
