/*
 * Tests the scan that looks through the start of a Blu-ray stream for the first video and audio
 * timestamps and the first keyframe. The helpers build M2TS packets byte by byte, and the tests
 * climb from the keyframe search in a buffer, through the scan of one chunk, to the phase that
 * keeps reading chunks and hands its results over in seconds. What the scan has learnt lives in an
 * M2TSPTSDiagnostics passed from chunk to chunk, so a PAT seen once holds for later chunks. PES
 * starts count only after that PAT, which is why most streams here begin with pat(). The last test
 * runs the phase on a generated disc.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/BlurayDiscReader.h"
#include "media/M2TSPreScan.h"
#include "support/BlurayFixtures.h"
#include "support/LogCapture.h"

namespace marquelle {
namespace {

constexpr std::uint16_t kVideo = 0x1011;
constexpr std::uint16_t kAudio = 0x1100;
const AppLogger kLogger("BDMVSession[TESTTEST]");

// Takes ints so that values from 0x80 up can be listed without a narrowing error, and appends byte
// by byte so that zeros are kept; a C string would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// One 192-byte M2TS packet: 4-byte arrival header, TS header, optional adaptation field, payload
// (padded with 0xFF).
std::string packet(std::uint16_t pid, bool unitStart, const std::string& payload, int adaptationLength = -1) {
  std::string p(4, '\0');
  p += static_cast<char>(0x47);
  // 0x40 marks the start of a PES or table, and the low five bits are the top of the 13-bit PID. A
  // start on PID 0x1011 gives 0x50 here and 0x11 in the next byte.
  p += static_cast<char>((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  p += static_cast<char>(pid & 0xFF);
  if (adaptationLength >= 0) {
    // 0x20 means an adaptation field alone, 0x30 a field followed by payload, and 0x10 below
    // payload alone. The continuity counter in the low four bits stays 0 in each packet.
    p += static_cast<char>(payload.empty() ? 0x20 : 0x30);
    // The length does not count its own byte. With 183 the packet is exactly full: 4 + 4 + 1 + 183
    // = 192.
    p += static_cast<char>(adaptationLength);
    p += std::string(static_cast<std::size_t>(adaptationLength), static_cast<char>(0xFF));
  } else {
    p += static_cast<char>(0x10);
  }
  p += payload;
  // Pads a short payload, but would also silently cut a long one. There is room for 184 bytes
  // without an adaptation field and for 183 minus its length with one, so 173 for a field of 10.
  p.resize(192, static_cast<char>(0xFF));
  return p;
}

// Spreads the 33-bit timestamp over five bytes as 3, 8, 7, 8 and 7 bits, with a marker bit of 1
// ending the first, third and fifth. For 126,000: the top parts are 0, giving 0x21 and 0x00;
// 126,000 >> 14 is 7, giving 0x07; >> 7 is 984, whose low byte is 0xD8; the last seven bits give
// 0x60 | 1 = 0x61. A later test writes out these same five bytes by hand.
std::string ptsBytes(std::uint64_t pts) {
  return bytes({static_cast<int>(0x21 | ((pts >> 29) & 0x0E)), static_cast<int>((pts >> 22) & 0xFF),
                static_cast<int>(((pts >> 14) & 0xFE) | 1), static_cast<int>((pts >> 7) & 0xFF),
                static_cast<int>(((pts << 1) & 0xFE) | 1)});
}

// A PES header with a PTS, followed by `elementary` bytes.
std::string pes(int streamID, std::uint64_t pts, const std::string& elementary) {
  // The packet length is 0, which leaves the end open, so a PES lasts until the next start on its
  // PID. The second 0x80 says that a PTS and no DTS follows, and 5 is that field's length; the
  // elementary bytes thus begin at offset 14.
  return bytes({0, 0, 1, streamID, 0, 0, 0x80, 0x80, 5}) + ptsBytes(pts) + elementary;
}

// Just the opening bytes of a PAT on PID 0, with 0xFF filler where the programs would be listed.
// The PIDs to watch are given to the diagnostics directly.
std::string pat() { return packet(0, true, bytes({0, 0, 0xB0, 0x0D})); }

// In H.264 the low five bits after the start code are the unit's type: 0x09 is 9, an access unit
// delimiter, 0x65 is 5, an IDR picture, and 0x41 is 1, an ordinary slice. Start codes of both four
// and three bytes occur.
const std::string kAud = bytes({0, 0, 0, 1, 0x09, 0xF0});
const std::string kIdr = bytes({0, 0, 1, 0x65, 0x88, 0x84});
const std::string kSlice = bytes({0, 0, 1, 0x41, 0x9A, 0x02});

// Adds a half before truncating, so that a product a hair below a whole number does not lose a
// tick: 0.650 s gives 58,500.
std::uint64_t ticks(double seconds) { return static_cast<std::uint64_t>(seconds * 90000.0 + 0.5); }

TEST(M2TSPreScan, FindsKeyframeStartsPerCodec) {
  struct Case {
    std::string name;
    std::string data;
    std::string codec;
    bool expected;
  };
  // HEVC keeps the type in bits 1 to 6 of the byte: 0x26 >> 1 is 19, 0x28 >> 1 is 20 and 0x2A >> 1
  // is 21. An MPEG picture has its coding type in bits 3 to 5 of the second byte after the start
  // code: 0x0F gives 1, an intra picture, and 0x17 gives 2, a predicted one. The rows that stop
  // short check that a cut-off code or type counts as no keyframe instead of being read past the
  // end.
  const std::vector<Case> cases{
      {"h264 IDR after AUD and SPS", bytes({0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65}), "h264", true},
      {"h264 slices only", bytes({0, 0, 1, 0x41, 0x10, 0, 0, 1, 0x41, 0x20}), "h264", false},
      {"codec name in capitals", bytes({0, 0, 1, 0x65, 0x10}), "H264", true},
      {"hevc IDR_W_RADL (type 19)", bytes({0, 0, 1, 0x26, 0x01}), "hevc", true},
      {"hevc IDR_N_LP (type 20) as h265", bytes({0, 0, 0, 1, 0x28, 0x01}), "h265", true},
      {"hevc CRA (type 21) is no IDR", bytes({0, 0, 1, 0x2A, 0x01}), "hevc", false},
      {"mpeg2 sequence header", bytes({0, 0, 1, 0xB3, 0x14}), "mpeg2", true},
      {"mpeg2 intra picture", bytes({0, 0, 1, 0x00, 0x00, 0x0F, 0xFF}), "mpeg2", true},
      {"mpeg1 predicted picture", bytes({0, 0, 1, 0x00, 0x00, 0x17, 0xFF}), "mpeg1", false},
      {"picture coding type past the end", bytes({0, 0, 1, 0x00, 0x00}), "mpeg2", false},
      {"vc1 entry point", bytes({0, 0, 1, 0x0E, 0x01}), "vc1", true},
      {"vc1 sequence header", bytes({0, 0, 1, 0x0F, 0x01}), "VC1", true},
      {"vc1 frame", bytes({0, 0, 1, 0x0D, 0x01}), "vc1", false},
      {"another codec never has one", bytes({0, 0, 1, 0x65, 0x01}), "av1", false},
      {"start code with its value byte cut off", bytes({0xAA, 0, 0, 1}), "h264", false},
      {"empty", "", "h264", false},
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.data.data());
    EXPECT_EQ(containsKeyframe(data, 0, c.data.size(), c.codec), c.expected) << c.name;
  }
  // Only [start, end) is looked at.
  const std::string idrLater = bytes({0, 0, 1, 0x41, 0, 0, 1, 0x65});
  const auto* data = reinterpret_cast<const std::uint8_t*>(idrLater.data());
  // The first five bytes hold the slice's start code and value and a single zero of the next code.
  // The second search begins at byte 4, exactly where the IDR's start code does.
  EXPECT_FALSE(containsKeyframe(data, 0, 5, "h264"));
  EXPECT_TRUE(containsKeyframe(data, 4, idrLater.size(), "h264"));
}

TEST(M2TSPreScan, RecordsFirstTimestampsOfTheChosenPIDsOnly) {
  testing::LogCapture logs;
  M2TSPTSDiagnostics d("h264", kVideo, kAudio);
  std::string chunk = pat();
  // The example PTS field from the stream: 0 + 0 + 98,304 + 27,648 + 48 = 126,000 ticks.
  chunk += packet(kAudio, true, bytes({0, 0, 1, 0xFD, 0, 0, 0x80, 0x80, 5, 0x21, 0x00, 0x07, 0xD8, 0x61}));
  chunk += packet(kAudio, true, pes(0xFD, 999999, ""));         // later PES of a PID already known
  chunk += packet(0x1200, true, pes(0xBD, 5, ""));              // a PID that was not chosen
  chunk += packet(kVideo, true, pes(0xBE, 7, kIdr));            // padding stream id: not accepted
  chunk += packet(kVideo, true, "", 183);                       // adaptation field only
  chunk += packet(kVideo, true, pes(0xE0, 180000, kSlice), 10);  // adaptation field, then the PES
  chunk += packet(0x1FFF, true, pes(0xE0, 1, kIdr));            // null packets are skipped
  scanM2TSForPESPTS(chunk, d, kLogger);

  EXPECT_TRUE(d.sawPAT);
  // The first timestamp of a PID stays: the later 999,999 does not replace 126,000. The video's 7
  // came with a stream id that is not accepted, so 180,000 is its first.
  EXPECT_EQ(d.firstPTSByPID, (std::map<std::uint16_t, std::uint64_t>{{kAudio, 126000}, {kVideo, 180000}}));
  EXPECT_EQ(d.pidStreamType, (std::map<std::uint16_t, std::string>{{kAudio, "audio"}, {kVideo, "video"}}));
  // Both IDR pictures in this chunk sit in packets that must be ignored; the one accepted video
  // PES holds a plain slice. That PES is still open at the end, so its timestamp remains the
  // current one.
  EXPECT_FALSE(d.firstVideoIDRPTSTicks);
  EXPECT_EQ(d.currentVideoPESPTSTicks, 180000u);
  EXPECT_EQ(d.chunksScanned, 1u);
  EXPECT_TRUE(logs.contains("M2TS raw PES PTS: PID=0x1100 (audio), streamID=0xfd, PTS=126000 ticks = 1.400000s"));
  EXPECT_TRUE(logs.contains("M2TS raw PES PTS: PID=0x1011 (video), streamID=0xe0, PTS=180000 ticks = 2.000000s"));
}

TEST(M2TSPreScan, SkipsPESStartsBeforeTheFirstPAT) {
  M2TSPTSDiagnostics d("h264", kVideo, kAudio);
  std::string chunk = packet(kAudio, true, pes(0xC0, 1000, ""));
  chunk += packet(kVideo, true, pes(0xE0, 1100, kIdr));
  chunk += pat();
  chunk += packet(kAudio, true, pes(0xC0, 2000, ""));
  scanM2TSForPESPTS(chunk, d, kLogger);
  // Both early starts are counted but leave nothing behind: the audio's first timestamp is 2000,
  // not 1000, and the video PES is not opened although it carries a keyframe.
  EXPECT_EQ(d.prePATPESCount, 2);
  EXPECT_EQ(d.firstPTSByPID, (std::map<std::uint16_t, std::uint64_t>{{kAudio, 2000}}));
  EXPECT_FALSE(d.currentVideoPESPTSTicks);
}

TEST(M2TSPreScan, ResynchronisesAndIgnoresPartialPackets) {
  {
    M2TSPTSDiagnostics d("h264", kVideo, kAudio);
    // One byte short of a packet, and made of sync bytes, so that a sync byte alone is not enough
    // to be read as a packet.
    scanM2TSForPESPTS(std::string(191, '\x47'), d, kLogger);
    EXPECT_EQ(d.chunksScanned, 1u) << "a chunk shorter than a packet still counts";
    EXPECT_FALSE(d.sawPAT);
  }
  {
    M2TSPTSDiagnostics d("h264", kVideo, kAudio);
    // Seven stray bytes move the packets off the chunk's start, so the scan has to find the
    // alignment before it can see the PAT.
    std::string chunk(7, '\x11');
    chunk += pat();
    chunk += packet(kAudio, true, pes(0xC0, 4242, ""));
    // The timestamp and keyframe lie well inside the 150 bytes kept, yet the packet is incomplete
    // and must add nothing to the map.
    chunk += packet(kVideo, true, pes(0xE0, 4343, kIdr)).substr(0, 150);  // trailing partial packet
    scanM2TSForPESPTS(chunk, d, kLogger);
    EXPECT_TRUE(d.sawPAT);
    EXPECT_EQ(d.firstPTSByPID, (std::map<std::uint16_t, std::uint64_t>{{kAudio, 4242}}));
  }
}

TEST(M2TSPreScan, FindsTheKeyframeAcrossPacketsAndChunks) {
  testing::LogCapture logs;
  // Cross-packet: the IDR arrives in a continuation packet, the next PES start closes the PES.
  M2TSPTSDiagnostics d("h264", kVideo, kAudio);
  std::string chunk = pat();
  chunk += packet(kVideo, true, pes(0xE0, 9000, kAud));
  chunk += packet(kVideo, false, std::string(20, '\xAA') + kIdr);
  // This start closes the PES before it, and the keyframe gathered there is credited to that PES's
  // 9000, not to the 12,750 arriving now.
  chunk += packet(kVideo, true, pes(0xE0, 12750, kSlice));
  scanM2TSForPESPTS(chunk, d, kLogger);
  EXPECT_EQ(d.firstVideoIDRPTSTicks, 9000u);
  EXPECT_TRUE(logs.contains("M2TS video IDR found (cross-packet): PID=0x1011, PTS=9000 ticks = 0.100000s"));

  // Across chunks: the PES starts in one chunk and its keyframe comes in the next one.
  M2TSPTSDiagnostics split("h264", kVideo, kAudio);
  scanM2TSForPESPTS(pat() + packet(kVideo, true, pes(0xE0, 18000, kAud)), split, kLogger);
  EXPECT_FALSE(split.firstVideoIDRPTSTicks);
  // This chunk has neither a PAT nor a PES start; both are remembered in the diagnostics from the
  // first call. No later start closes the PES, so the keyframe is found by the search at the end
  // of the chunk.
  scanM2TSForPESPTS(packet(kVideo, false, kIdr, 4), split, kLogger);
  EXPECT_EQ(split.firstVideoIDRPTSTicks, 18000u);
  EXPECT_EQ(split.chunksScanned, 2u);
  EXPECT_TRUE(logs.contains("M2TS video IDR found (end-of-chunk): PID=0x1011, PTS=18000 ticks = 0.200000s"));
}

TEST(M2TSPreScan, SearchesOnlyTheFirst4096PayloadBytesOfAVideoPES) {
  M2TSPTSDiagnostics d("h264", kVideo, kAudio);
  std::string chunk = pat() + packet(kVideo, true, pes(0xE0, 9000, std::string(100, '\xAA')));
  // These 24 full payloads come to 4,416 bytes, over the limit of 4,096 by themselves, so the IDR
  // in the packet after them is out of reach.
  for (int i = 0; i < 24; ++i) chunk += packet(kVideo, false, std::string(184, '\xAA'));  // 4,516 bytes in all
  chunk += packet(kVideo, false, kIdr);
  chunk += packet(kVideo, true, pes(0xE0, 12750, kSlice));
  scanM2TSForPESPTS(chunk, d, kLogger);
  EXPECT_FALSE(d.firstVideoIDRPTSTicks) << "the keyframe lies beyond the gathered bytes";
  // Giving up on one PES must not stop the tracking: the next start is still taken as the current
  // one.
  EXPECT_EQ(d.currentVideoPESPTSTicks, 12750u);
}

// Keeps what the phase handed over. An empty optional means that the callback did not run or gave
// no value, which a plain 0.0 could not tell apart from a real offset.
struct Handed {
  std::optional<double> audio;
  std::optional<double> video;
  std::optional<double> domainOffset;
  std::optional<double> preIDRGap;
  int calls = 0;
};

// The three callbacks go by position: audio start with optional video start, domain offset,
// pre-IDR gap. They hold a reference to `handed`, which must outlive the scan.
BDMVPreScanTarget targetFor(Handed& handed) {
  return {[&handed](double audio, std::optional<double> video) {
            handed.audio = audio;
            handed.video = video;
            ++handed.calls;
          },
          [&handed](double seconds) {
            handed.domainOffset = seconds;
            ++handed.calls;
          },
          [&handed](double seconds) {
            handed.preIDRGap = seconds;
            ++handed.calls;
          }};
}

TEST(M2TSPreScan, PhaseHandsOverAlignmentAndStopsOnceBothAreKnown) {
  testing::LogCapture logs;
  std::vector<std::string> chunks{
      pat() + packet(kVideo, true, pes(0xE0, ticks(0.700), kAud + kSlice)),
      packet(kAudio, true, pes(0xC0, ticks(0.650), "")),
      packet(kVideo, true, pes(0xE0, ticks(0.950), kAud + kIdr)),
      packet(kVideo, true, pes(0xE0, ticks(0.992), kSlice)),
  };
  std::size_t reads = 0;
  Handed handed;
  // An empty string from the reader marks the end of the stream. The two times, 12.345 and 12.5,
  // are expected again in the summary line.
  runBDMVPreScan([&] { return reads < chunks.size() ? chunks[reads++] : std::string(); }, [] { return false; },
                 M2TSPTSDiagnostics("h264", kVideo, kAudio), 12.345, 12.5, targetFor(handed), kLogger);
  EXPECT_EQ(reads, 3u) << "the keyframe is found at the end of the third chunk";
  ASSERT_TRUE(handed.audio && handed.video && handed.domainOffset && handed.preIDRGap);
  EXPECT_NEAR(*handed.audio, 0.650, 1e-9);
  EXPECT_NEAR(*handed.video, 0.700, 1e-9);
  // The first video minus the audio is 0.700 - 0.650 = 0.050, and the IDR minus the first video is
  // 0.950 - 0.700 = 0.250. The log also gives the IDR minus the audio, 0.300, and the gap in
  // frames: 0.250 * 23.976 = 5.99, shown as 6.
  EXPECT_NEAR(*handed.domainOffset, 0.050, 1e-9);
  EXPECT_NEAR(*handed.preIDRGap, 0.250, 1e-9);
  EXPECT_TRUE(logs.contains(
      "M2TS PES PTS DIAGNOSTIC SUMMARY: videoPID=0x1011 firstPTS=0.700000s, idrPTS=0.950000s, audioPID=0x1100 "
      "PTS=0.650000s, keyframeGap=0.300000s, readerTimeAtSeek=12.345s, requestedOffset=12.500s, chunksScanned=3, "
      "prePATPESSkipped=0"));
  EXPECT_TRUE(logs.contains("BDMV A/V alignment: firstVideo=0.700s, IDR=0.950s, audio=0.650s, "
                            "streamGap(IDR-audio)=0.300s, streamGap(video-audio)=0.050s"));
  EXPECT_TRUE(logs.contains("BDMV stream domain offset: 0.050000s (firstVideo=0.700000s - audio=0.650000s)"));
  EXPECT_TRUE(logs.contains("BDMV pre-IDR video gap: 0.250s (6 frames at 23.976fps)"));
  EXPECT_TRUE(logs.contains("BDMV audio alignment offset (diagnostic): 0.300s (IDR=0.950s, audio=0.650s)"));
  EXPECT_FALSE(logs.contains("did NOT find IDR"));
}

TEST(M2TSPreScan, PhaseWithoutKeyframeReads500ChunksAndStillHandsOverTheAudio) {
  testing::LogCapture logs;
  std::size_t reads = 0;
  Handed handed;
  // This reader does not run dry, so the limit of 500 chunks is what ends the phase.
  runBDMVPreScan(
      [&] {
        ++reads;
        return pat() + packet(kAudio, true, pes(0xC0, 90000, "")) + packet(kVideo, true, pes(0xE0, 93000, kSlice));
      },
      [] { return false; }, M2TSPTSDiagnostics("h264", kVideo, kAudio), 1.0, 1.0, targetFor(handed), kLogger);
  EXPECT_EQ(reads, 500u);
  EXPECT_NEAR(handed.audio.value_or(-1), 1.0, 1e-9);
  EXPECT_NEAR(handed.video.value_or(-1), 93000 / 90000.0, 1e-9);
  EXPECT_TRUE(handed.domainOffset.has_value());
  EXPECT_FALSE(handed.preIDRGap.has_value());
  // The size in the message fits reads of 61,440 bytes, the amount the disc test asks for: 500 of
  // them are 30,720,000 bytes, about 29 MiB. The chunks here are just three packets long.
  EXPECT_TRUE(logs.contains("BDMV pre-scan did NOT find IDR keyframe after 500 chunks (~29MB). Video gate inactive"));
  EXPECT_TRUE(logs.contains("idrPTS=not found, audioPID=0x1100"));
}

TEST(M2TSPreScan, PhaseWithoutAudioHandsOverNothing) {
  testing::LogCapture logs;
  Handed handed;
  std::size_t reads = 0;
  runBDMVPreScan([&] { return reads++ == 0 ? pat() + packet(kVideo, true, pes(0xE0, 4500, kIdr)) : std::string(); },
                 [] { return false; }, M2TSPTSDiagnostics("h264", kVideo, kAudio), 0.0, 3.0, targetFor(handed),
                 kLogger);
  // Timestamp and keyframe of the video are both found, but the offsets are measured against the
  // audio, so without it no callback may run.
  EXPECT_EQ(handed.calls, 0);
  EXPECT_TRUE(logs.contains("M2TS PES PTS diagnostics incomplete after 1 chunks: targetVideoPID=0x1011 found=true, "
                            "foundIDR=true, targetAudioPID=0x1100 found=false, observedPIDs=0x1011"));
  EXPECT_FALSE(logs.contains("BDMV A/V alignment"));
}

TEST(M2TSPreScan, PhaseCancelledBeforeTheFirstReadStillLogsTheSummary) {
  testing::LogCapture logs;
  Handed handed;
  bool read = false;
  // The cancel check has to come before the reader is called, as the flag set inside the reader
  // shows.
  runBDMVPreScan([&] { read = true; return std::string(); }, [] { return true; },
                 M2TSPTSDiagnostics("hevc", kVideo, kAudio), 0.0, 3.0, targetFor(handed), kLogger);
  EXPECT_FALSE(read);
  EXPECT_EQ(handed.calls, 0);
  EXPECT_TRUE(logs.contains("M2TS PES PTS diagnostics incomplete after 0 chunks"));
}

TEST(M2TSPreScan, MeasuresTheGeneratedDiscAfterASeek) {
  auto reader = BlurayDiscReader::open(testing::blurayDiscFixture().string());
  ASSERT_TRUE(reader);
  const auto titles = reader->getTitles(120);
  // The title is looked up by its playlist number, as its place in the list is not assumed;
  // selectTitle() then takes the title's own index.
  const auto main = std::find_if(titles.begin(), titles.end(), [](const auto& t) { return t.playlist == 1; });
  ASSERT_NE(main, titles.end());
  ASSERT_TRUE(reader->selectTitle(main->index));
  ASSERT_GE(reader->seek(70.0), 0);
  // The reader's time is in ticks of 90 kHz. It is asked for after the seek, which may land
  // somewhat off the 70 s requested.
  const double readerTime = static_cast<double>(reader->tellTime()) / 90000.0;

  Handed handed;
  std::size_t reads = 0;
  // 61,440 bytes are exactly 320 packets of 192 bytes.
  runBDMVPreScan([&] { ++reads; return reader->read(61440); }, [] { return false; },
                 M2TSPTSDiagnostics("h264", testing::kBlurayFixtureVideoPID, testing::kBlurayFixtureAudioPID),
                 readerTime, 70.0, targetFor(handed), kLogger);
  ASSERT_TRUE(handed.audio && handed.video && handed.domainOffset);
  EXPECT_LT(reads, 10u);
  // The second clip's own clock starts at one hour; 70 s into the title is about 6 s into it.
  EXPECT_NEAR(*handed.video, 3600.0 + (readerTime - 64.0), 1.0);
  EXPECT_NEAR(*handed.domainOffset, 0.0, 0.5);
  // Passes too when no gap was handed over; a gap of more than a second is what fails.
  EXPECT_FALSE(handed.preIDRGap.has_value() && *handed.preIDRGap > 1.0) << "keyframes come every second";
}

}  // namespace
}  // namespace marquelle
