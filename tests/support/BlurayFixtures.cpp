/*
 * Builds a small Blu-ray disc folder for tests and reports the titles a reader should find on it.
 * Recipes become encoded transport streams, a scan of each stream yields packet numbers and
 * timestamps, and those facts go into the clip and playlist files, which therefore agree with the
 * real streams. The playlist table also drives the index, the movie objects and the expected
 * titles, so a change there moves both the disc and the expectations. The finished folder is
 * cached under a digest, built in a work folder and renamed into place, with a mutex keeping
 * threads of one process from building at once.
 */
#include "support/BlurayFixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/FileUtil.h"
#include "platform/Sha256.h"
#include "support/MediaFixtures.h"

namespace marquelle::testing {
namespace {

// Raise when the written files change, so caches of older builds are not reused.
constexpr std::string_view kGeneratorVersion = "2";

constexpr std::size_t kPacketSize = 192;       // 4-byte arrival header + 188-byte transport packet
constexpr std::uint32_t kClock45k = 45000;      // play item and mark times count 45 kHz ticks

// Disc coding types and their attribute codes.
constexpr std::uint8_t kCodingH264 = 0x1B;
constexpr std::uint8_t kCodingHevc = 0x24;
constexpr std::uint8_t kCodingVc1 = 0xEA;
constexpr std::uint8_t kCodingAc3 = 0x81;
constexpr std::uint8_t kCodingDtsHdMa = 0x86;
constexpr std::uint8_t kCodingLpcm = 0x80;
constexpr std::uint8_t kCodingPgs = 0x90;
constexpr std::uint8_t kFormat1080p = 6;
constexpr std::uint8_t kFormat2160p = 8;
constexpr std::uint8_t kFormat1080i = 4;
constexpr std::uint8_t kRate24 = 2;
constexpr std::uint8_t kRate50 = 6;
constexpr std::uint8_t kRate5994 = 7;
constexpr std::uint8_t kAudioMono = 1;
constexpr std::uint8_t kAudioStereo = 3;
constexpr std::uint8_t kAudioSurround51 = 6;
constexpr std::uint8_t kRate48k = 1;
constexpr std::uint8_t kAspect16x9 = 3;

// Big-endian byte writer for the navigation files.
class Bytes {
 public:
  // Keeps the low eight bits only, which lets u16 pass its value unmasked. An oversized number is
  // cut without an error: u16(0x12345) writes 23 45.
  void u8(unsigned value) { data_.push_back(static_cast<char>(value & 0xFF)); }
  void u16(unsigned value) {
    u8(value >> 8);
    u8(value);
  }
  void u32(std::uint32_t value) {
    u16(value >> 16);
    u16(value & 0xFFFF);
  }
  void text(std::string_view value) { data_.append(value); }
  void zeros(std::size_t count) { data_.append(count, '\0'); }
  // Only ever grows the buffer; content already longer than the size stays whole, and a length
  // taken afterwards counts it in full.
  void padTo(std::size_t size) {
    if (data_.size() < size) zeros(size - data_.size());
  }
  void append(const Bytes& other) { data_ += other.data_; }
  // Overwrites four bytes that must already exist, with no bounds check. Callers write zeros
  // first, note the position, and fill in the offset once the later blocks have been placed.
  void setU32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) data_[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  }
  std::size_t size() const { return data_.size(); }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Appends a block preceded by its length (16 or 32 bits, counting the bytes after the field).
void lengthPrefixed16(Bytes& out, const Bytes& block) {
  out.u16(static_cast<unsigned>(block.size()));
  out.append(block);
}
void lengthPrefixed32(Bytes& out, const Bytes& block) {
  out.u32(static_cast<std::uint32_t>(block.size()));
  out.append(block);
}

// ---- The clips ----

struct ClipRecipe {
  // Serves as file stem for the stream and its clip information, and is how play items name the
  // clip.
  std::string id;
  int seconds;
  std::string_view pattern;
  int toneHz;
};

// The order feeds the cache digest in blurayDiscFixture. An id used by a playlist but absent here
// makes the map lookup in playlistFile throw.
const std::vector<ClipRecipe>& clipRecipes() {
  static const std::vector<ClipRecipe> recipes{
      {"00001", 64, "red", 440},
      {"00002", 64, "blue", 880},
      {"00003", 10, "green", 660},
  };
  return recipes;
}

std::filesystem::path makeClip(const ClipRecipe& recipe) {
  // AC-3 frames hold 1536 samples; a source buffer of that size keeps the count exact.
  constexpr int kSamplesPerBuffer = 1536;
  // Rounds up so the sound is never shorter than the picture. 64 s is exactly 2000 buffers; 10 s
  // would be 312.5, so 313 are made and the tone lasts 10.016 s.
  const int audioBuffers = (recipe.seconds * 48000 + kSamplesPerBuffer - 1) / kSamplesPerBuffer;
  MediaFixtureSpec spec;
  // Later steps rely on several of these settings. The muxer's m2ts-mode gives the 192-byte
  // packets analyseClip walks, byte-stream format has the start codes payloadHasIdr looks for, the
  // sink pad names set the PIDs, and key-int-max equal to the frame rate asks for a keyframe at
  // least once a second.
  spec.pipeline = fmt::format(
      "{} ! x264enc speed-preset=ultrafast tune=zerolatency bframes=0 key-int-max={} bitrate=64 ! h264parse ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! mux.sink_{}  "
      "audiotestsrc num-buffers={} samplesperbuffer={} wave=sine freq={} volume=0.3 ! "
      "audio/x-raw,rate=48000,channels=2 ! avenc_ac3 bitrate=64000 ! ac3parse ! mux.sink_{}  "
      "mpegtsmux name=mux m2ts-mode=true",
      videoTestSource(recipe.seconds, kBlurayFixtureWidth, kBlurayFixtureHeight, kBlurayFixtureFramesPerSecond,
                      recipe.pattern),
      kBlurayFixtureFramesPerSecond, kBlurayFixtureVideoPID, audioBuffers, kSamplesPerBuffer, recipe.toneHz,
      kBlurayFixtureAudioPID);
  spec.timeout = std::chrono::seconds(120);
  return mediaFixture(recipe.id + ".m2ts", spec);
}

// What the navigation files need to know of one transport stream.
struct EntryPoint {
  std::uint32_t packet;  // source packet number of the packet that starts the keyframe's PES
  std::uint64_t pts;     // 90 kHz
};
struct ClipFacts {
  std::uint32_t packetCount = 0;
  std::uint64_t firstVideoPTS = 0;  // 90 kHz
  std::uint64_t lastVideoPTS = 0;
  std::vector<EntryPoint> entryPoints;
};

// Looks for the start code 00 00 01 followed by a NAL unit of type 5, an IDR slice. The type is
// the low five bits: 0x65 gives 5 and matches, 0x67 gives 7 and does not. Four-byte start codes
// match too, through their last three bytes. Writing the bound as i + 3 keeps payloads under four
// bytes from underflowing.
bool payloadHasIdr(std::string_view payload) {
  for (std::size_t i = 0; i + 3 < payload.size(); ++i) {
    if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 && (payload[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

ClipFacts analyseClip(const std::filesystem::path& file) {
  const std::string data = readWholeFile(file);
  // An empty file passes this test, having no remainder, and is rejected after the loop because no
  // video was seen.
  if (data.size() % kPacketSize != 0) {
    throw std::runtime_error(fmt::format("{} is not made of whole 192-byte packets", file.string()));
  }
  ClipFacts facts;
  facts.packetCount = static_cast<std::uint32_t>(data.size() / kPacketSize);
  bool sawVideo = false;
  for (std::uint32_t index = 0; index < facts.packetCount; ++index) {
    // Steps over the arrival header, so packet[0] is the transport sync byte and the offsets below
    // count within the 188-byte packet.
    const auto* packet = reinterpret_cast<const unsigned char*>(data.data() + index * kPacketSize + 4);
    if (packet[0] != 0x47) throw std::runtime_error(fmt::format("{}: packet {} lost sync", file.string(), index));
    const unsigned pid = ((packet[1] & 0x1F) << 8) | packet[2];
    // Bit 0x40 marks a packet in which a PES packet starts; only those carry the header with the
    // timestamp.
    if (pid != kBlurayFixtureVideoPID || (packet[1] & 0x40) == 0) continue;
    std::size_t offset = 4;
    // The adaptation field's length byte does not count itself, hence the extra 1. A field of
    // length 7 moves the payload from offset 4 to 12.
    if (packet[3] & 0x20) offset += 1 + packet[4];
    // Needs a payload and 14 PES bytes inside this packet, since the timestamp below reads up to
    // pes[13].
    if ((packet[3] & 0x10) == 0 || offset + 14 > 188) continue;
    const unsigned char* pes = packet + offset;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80) == 0) continue;
    // The 33-bit timestamp is spread over five bytes as 3, 8, 7, 8 and 7 bits, with marker bits
    // between that the shifts drop. Bytes 21 00 05 BF 21 give (2 << 15) + (191 << 7) + 16 = 90000,
    // one second.
    const std::uint64_t pts = (std::uint64_t{(pes[9] >> 1) & 7u} << 30) | (std::uint64_t{pes[10]} << 22) |
                              (std::uint64_t{pes[11]} >> 1 << 15) | (std::uint64_t{pes[12]} << 7) | (pes[13] >> 1);
    // Seeds the minimum with a real value; the initial 0 would otherwise win every comparison.
    if (!sawVideo) facts.firstVideoPTS = pts;
    sawVideo = true;
    facts.firstVideoPTS = std::min(facts.firstVideoPTS, pts);
    facts.lastVideoPTS = std::max(facts.lastVideoPTS, pts);
    // The PES header is nine fixed bytes plus the number of optional bytes given in pes[8]. The
    // search for a keyframe covers what is left of this one packet.
    const std::size_t payloadStart = offset + 9 + pes[8];
    if (payloadStart < 188 &&
        payloadHasIdr(std::string_view(reinterpret_cast<const char*>(packet) + payloadStart, 188 - payloadStart))) {
      facts.entryPoints.push_back({index, pts});
    }
  }
  if (!sawVideo || facts.entryPoints.empty()) {
    throw std::runtime_error(fmt::format("{}: no video keyframes found", file.string()));
  }
  return facts;
}

// ---- Clip information (CLIPINF/*.clpi) ----

void videoAttributes(Bytes& out, std::uint8_t coding, std::uint8_t format, std::uint8_t rate, std::size_t length) {
  Bytes attr;
  attr.u8(coding);
  // Two 4-bit codes share the byte: 1080p (6) at rate code 2 becomes 0x62.
  attr.u8((format << 4) | rate);
  attr.u8(kAspect16x9 << 4);
  attr.padTo(length);
  // Taken after padding, so the length byte tells a reader how far to skip to the next stream.
  out.u8(static_cast<unsigned>(attr.size()));
  out.append(attr);
}

void audioAttributes(Bytes& out, std::uint8_t coding, std::uint8_t format, std::uint8_t rate, std::string_view lang,
                     std::size_t length) {
  Bytes attr;
  attr.u8(coding);
  attr.u8((format << 4) | rate);
  attr.text(lang);
  attr.padTo(length);
  out.u8(static_cast<unsigned>(attr.size()));
  out.append(attr);
}

// Assembles each block on its own first, because a block's length precedes it and the header needs
// the offsets of the later ones.
std::string clipInformation(const ClipFacts& facts) {
  constexpr std::size_t kAttributeLength = 21;

  Bytes clipInfo;
  clipInfo.u16(0);
  clipInfo.u8(1);  // clip stream type: AV stream
  clipInfo.u8(1);  // application type: main TS of a movie
  clipInfo.u32(0);
  clipInfo.u32(6'000'000);  // recording rate, bytes per second
  clipInfo.u32(facts.packetCount);
  clipInfo.zeros(128);
  Bytes typeInfo;
  typeInfo.u8(0x80);
  typeInfo.text("HDMV");
  typeInfo.padTo(30);
  lengthPrefixed16(clipInfo, typeInfo);

  // The last timestamp is when the final picture starts, so one frame's duration is added to reach
  // its end. At 24 frames per second that would be 3750 ticks.
  const std::uint64_t endPTS = facts.lastVideoPTS + 90000 / kBlurayFixtureFramesPerSecond;
  Bytes sequence;
  sequence.u8(0);
  sequence.u8(1);  // one ATC sequence
  sequence.u32(0);
  sequence.u8(1);  // one STC sequence
  sequence.u8(0);  // its id is 0
  sequence.u16(kBlurayFixtureVideoPID);  // the muxer puts the PCR on the video PID
  sequence.u32(0);
  // Halving turns 90 kHz ticks into the 45 kHz ticks used here, and also makes a 33-bit timestamp
  // fit in 32 bits.
  sequence.u32(static_cast<std::uint32_t>(facts.firstVideoPTS / 2));
  sequence.u32(static_cast<std::uint32_t>(endPTS / 2));

  Bytes program;
  program.u8(0);
  program.u8(1);  // one program
  program.u32(0);
  program.u16(0x0020);  // PMT PID the muxer uses
  // Number of streams; it must match the PID and attribute pairs written below.
  program.u8(2);
  program.u8(0);
  program.u16(kBlurayFixtureVideoPID);
  videoAttributes(program, kCodingH264, kFormat1080p, kRate24, kAttributeLength);
  program.u16(kBlurayFixtureAudioPID);
  audioAttributes(program, kCodingAc3, kAudioStereo, kRate48k, "eng", kAttributeLength);

  // Entry-point map of the video PID: one coarse entry for every fine entry.
  const auto count = static_cast<std::uint32_t>(facts.entryPoints.size());
  Bytes cpi;
  cpi.u16(1);  // CPI type: EP map
  // The stream's start address counts from here, after the type field, not from the start of the
  // block.
  const std::size_t epMapStart = cpi.size();
  cpi.u8(0);
  cpi.u8(1);  // one stream PID
  cpi.u16(kBlurayFixtureVideoPID);
  // 10 reserved bits, 4 bits of EP stream type (1: video), 16 bits coarse count, 18 bits fine count.
  const std::uint64_t counts = (std::uint64_t{1} << 34) | (std::uint64_t{count} << 18) | count;
  // The 48-bit group goes out as 16 and then 32 bits. With 64 entry points the halves are 0x0004
  // and 0x01000040.
  cpi.u16(static_cast<unsigned>((counts >> 32) & 0xFFFF));
  cpi.u32(static_cast<std::uint32_t>(counts & 0xFFFFFFFF));
  const std::size_t streamStartField = cpi.size();
  cpi.u32(0);
  const std::size_t streamStart = cpi.size();
  // With one stream the map header takes 14 bytes, so 14 is stored here.
  cpi.setU32(streamStartField, static_cast<std::uint32_t>(streamStart - epMapStart));
  // The offset field itself takes 4 bytes and each coarse entry 8, so 64 entries put the fine
  // table at 516.
  cpi.u32(4 + 8 * count);  // fine table offset, from the stream's start
  for (std::uint32_t i = 0; i < count; ++i) {
    const EntryPoint& entry = facts.entryPoints[i];
    // The upper 18 bits name the first fine entry this coarse entry covers, which is i because
    // they pair one to one. The lower 14 bits hold the timestamp from bit 19 up.
    cpi.u32((i << 14) | static_cast<std::uint32_t>((entry.pts >> 19) & 0x3FFF));
    cpi.u32(entry.packet);
  }
  // Fine entries keep only low bits and need their coarse partner for the rest. Packet 200000 is
  // stored as 68928, while the coarse entry has the full number; a timestamp of 90000 becomes 175,
  // in steps of 512 ticks.
  for (const EntryPoint& entry : facts.entryPoints) {
    // angle-change point, 3 bits of I-picture end offset, 11 bits of PTS, 17 bits of packet number
    cpi.u32((1u << 31) | (1u << 28) | (static_cast<std::uint32_t>((entry.pts >> 9) & 0x7FF) << 17) |
            (entry.packet & 0x1FFFF));
  }

  Bytes file;
  file.text("HDMV0200");
  // Start of five address slots, zeroed now and set at the end. The clip information block has no
  // slot, since it sits right at byte 40.
  const std::size_t addresses = file.size();
  file.zeros(5 * 4);
  file.padTo(40);
  lengthPrefixed32(file, clipInfo);
  const auto sequenceAt = static_cast<std::uint32_t>(file.size());
  lengthPrefixed32(file, sequence);
  const auto programAt = static_cast<std::uint32_t>(file.size());
  lengthPrefixed32(file, program);
  const auto cpiAt = static_cast<std::uint32_t>(file.size());
  lengthPrefixed32(file, cpi);
  const auto marksAt = static_cast<std::uint32_t>(file.size());
  file.u32(0);  // no clip marks
  file.setU32(addresses, sequenceAt);
  file.setU32(addresses + 4, programAt);
  file.setU32(addresses + 8, cpiAt);
  file.setU32(addresses + 12, marksAt);
  file.setU32(addresses + 16, 0);  // no extension data
  return file.data();
}

// ---- Playlists (PLAYLIST/*.mpls) ----

struct StreamEntry {
  std::uint16_t pid;
  std::uint8_t coding;
  std::uint8_t format;
  std::uint8_t rate;
  // Empty for video. For subtitles it is the language that counts, and format and rate are not
  // written.
  std::string lang;
};

struct PlayItem {
  // Written into the playlist without padding or a length, so it must be five characters like the
  // recipe ids.
  std::string clipID;
  std::uint32_t inSeconds;
  // Both times are whole seconds from the clip's first picture. This one must not be below
  // inSeconds, as the unsigned subtraction in blurayFixtureTitles would wrap.
  std::uint32_t outSeconds;
  std::vector<StreamEntry> video;
  std::vector<StreamEntry> audio;
  std::vector<StreamEntry> subtitles;
};

struct Mark {
  // Zero-based index into the playlist's items; the seconds that follow count from that item's in
  // time, not from the start of the playlist.
  std::uint16_t playItem;
  std::uint32_t secondsIntoItem;
};

struct Playlist {
  // Names the .mpls file and is the operand of the title's PlayPL command.
  std::uint32_t number;
  std::vector<PlayItem> items;
  std::vector<Mark> marks;
};

std::vector<StreamEntry> plainVideo() { return {{kBlurayFixtureVideoPID, kCodingH264, kFormat1080p, kRate24, ""}}; }
std::vector<StreamEntry> plainAudio() {
  return {{kBlurayFixtureAudioPID, kCodingAc3, kAudioStereo, kRate48k, "eng"}};
}
PlayItem plainItem(std::string clipID, std::uint32_t in, std::uint32_t out) {
  return {std::move(clipID), in, out, plainVideo(), plainAudio(), {}};
}

// Position matters: the first playlist becomes title 1 and movie object 0, and the index file
// refers to objects by that position.
const std::vector<Playlist>& playlists() {
  static const std::vector<Playlist> lists = [] {
    std::vector<Playlist> made;
    made.push_back({1, {plainItem("00001", 0, 64), plainItem("00002", 0, 64)}, {{0, 0}, {0, 32}, {1, 0}, {1, 32}}});
    made.push_back({2, {plainItem("00002", 0, 63), plainItem("00001", 0, 63)}, {{0, 0}, {1, 0}}});
    made.push_back({3, {plainItem("00001", 0, 62), plainItem("00002", 0, 62)}, {{0, 0}, {1, 0}}});
    // These streams are only declared in the playlist. The clip itself still holds the one H.264
    // and one AC-3 stream from makeClip, and nothing here compares the two.
    PlayItem assorted{"00003",
                      0,
                      5,
                      {{kBlurayFixtureVideoPID, kCodingHevc, kFormat2160p, kRate50, ""},
                       {0x1012, kCodingVc1, kFormat1080i, kRate5994, ""}},
                      {{kBlurayFixtureAudioPID, kCodingDtsHdMa, kAudioSurround51, kRate48k, "eng"},
                       {0x1101, kCodingAc3, kAudioStereo, kRate48k, "fra"},
                       {0x1102, kCodingLpcm, kAudioMono, kRate48k, "deu"}},
                      {{0x1200, kCodingPgs, 0, 0, "eng"}}};
    made.push_back({4, {assorted, plainItem("00003", 5, 10)}, {{0, 0}}});
    return made;
  }();
  return lists;
}

// Writes two length-prefixed parts, 9 bytes that locate the stream and 5 that describe it. English
// stereo AC-3 fills the second exactly as 81 31 and "eng"; video and subtitles are padded with
// zeros.
void streamEntry(Bytes& out, const StreamEntry& stream, bool video, bool subtitle) {
  Bytes entry;
  entry.u8(1);  // stream of the play item's own clip
  entry.u16(stream.pid);
  entry.padTo(9);
  out.u8(static_cast<unsigned>(entry.size()));
  out.append(entry);
  Bytes attr;
  attr.u8(stream.coding);
  if (subtitle) {
    attr.text(stream.lang);
  } else {
    attr.u8((stream.format << 4) | stream.rate);
    if (!video) attr.text(stream.lang);
  }
  attr.padTo(5);
  out.u8(static_cast<unsigned>(attr.size()));
  out.append(attr);
}

std::string playlistFile(const Playlist& list, const std::map<std::string, ClipFacts>& clips) {
  Bytes appInfo;
  appInfo.u8(0);
  appInfo.u8(1);  // sequential playback
  appInfo.u16(0);
  appInfo.zeros(8);  // user operation mask
  appInfo.u16(0);

  Bytes body;
  body.u16(0);
  body.u16(static_cast<unsigned>(list.items.size()));
  body.u16(0);  // no sub-paths
  for (const PlayItem& item : list.items) {
    const ClipFacts& facts = clips.at(item.clipID);
    // Item times are absolute stream times, so the clip's own start is added. If the first
    // timestamp were 126000, the base would be 63000 and an in time of 5 s would give 288000.
    const auto base = static_cast<std::uint32_t>(facts.firstVideoPTS / 2);
    Bytes pi;
    pi.text(item.clipID);
    pi.text("M2TS");
    pi.u16(1);  // not multi-angle, connection condition 1
    pi.u8(0);   // STC id
    pi.u32(base + item.inSeconds * kClock45k);
    pi.u32(base + item.outSeconds * kClock45k);
    pi.zeros(8);  // user operation mask
    pi.u8(0);
    pi.u8(0);  // no still
    pi.u16(0);
    Bytes stn;
    stn.u16(0);
    // The three counts must come in the same order as the loops that write the entries.
    stn.u8(static_cast<unsigned>(item.video.size()));
    stn.u8(static_cast<unsigned>(item.audio.size()));
    stn.u8(static_cast<unsigned>(item.subtitles.size()));
    stn.zeros(4);  // IG, secondary audio, secondary video, PiP PG
    stn.zeros(5);
    for (const StreamEntry& s : item.video) streamEntry(stn, s, true, false);
    for (const StreamEntry& s : item.audio) streamEntry(stn, s, false, false);
    for (const StreamEntry& s : item.subtitles) streamEntry(stn, s, false, true);
    // Closes the blocks from the inside out, because each length has to cover finished content.
    lengthPrefixed16(pi, stn);
    lengthPrefixed16(body, pi);
  }

  Bytes marks;
  marks.u16(static_cast<unsigned>(list.marks.size()));
  for (const Mark& mark : list.marks) {
    const PlayItem& item = list.items.at(mark.playItem);
    const auto base = static_cast<std::uint32_t>(clips.at(item.clipID).firstVideoPTS / 2);
    marks.u8(0);
    marks.u8(1);  // entry mark: a chapter
    marks.u16(mark.playItem);
    // A mark is placed on its clip's timeline. Mark {1, 32} of playlist 1 lies 1,440,000 ticks
    // after the start of clip 00002, although it is 96 s into the title.
    marks.u32(base + (item.inSeconds + mark.secondsIntoItem) * kClock45k);
    marks.u16(0xFFFF);
    marks.u32(0);
  }

  Bytes file;
  file.text("MPLS0200");
  const std::size_t addresses = file.size();
  file.zeros(3 * 4);
  file.padTo(40);
  lengthPrefixed32(file, appInfo);
  const auto listAt = static_cast<std::uint32_t>(file.size());
  lengthPrefixed32(file, body);
  const auto marksAt = static_cast<std::uint32_t>(file.size());
  lengthPrefixed32(file, marks);
  file.setU32(addresses, listAt);
  file.setU32(addresses + 4, marksAt);
  file.setU32(addresses + 8, 0);
  return file.data();
}

// ---- index.bdmv and MovieObject.bdmv ----

// One HDMV object reference: object type HDMV, playback type movie, the movie object's number.
void hdmvObject(Bytes& out, unsigned movieObject) {
  // Sets the top two bits to 01, the code for an HDMV object. The whole reference is 12 bytes.
  out.u32(1u << 30);
  out.u16(0);
  out.u16(movieObject);
  out.u32(0);
}

std::string indexFile(std::size_t titleCount) {
  Bytes appInfo;
  appInfo.zeros(34);

  Bytes index;
  hdmvObject(index, 0);       // first play: the main feature's object
  hdmvObject(index, 0xFFFF);  // no top menu
  index.u16(static_cast<unsigned>(titleCount));
  // Title i points to object i, which holds only while movieObjectFile gets the same list in the
  // same order.
  for (std::size_t i = 0; i < titleCount; ++i) hdmvObject(index, static_cast<unsigned>(i));

  Bytes file;
  file.text("INDX0200");
  file.u32(0);  // index start, set below
  file.u32(0);  // no extension data
  file.padTo(40);
  lengthPrefixed32(file, appInfo);
  const auto indexAt = static_cast<std::uint32_t>(file.size());
  lengthPrefixed32(file, index);
  file.setU32(8, indexAt);
  return file.data();
}

// One movie object per playlist, each with the single command "PlayPL <playlist>".
std::string movieObjectFile(const std::vector<Playlist>& lists) {
  Bytes objects;
  objects.u32(0);
  objects.u16(static_cast<unsigned>(lists.size()));
  for (const Playlist& list : lists) {
    objects.u16(0);
    objects.u16(1);
    objects.u8(0x22);  // one operand, branch group, play sub-group
    objects.u8(0x80);  // operand 1 immediate, PlayPL
    objects.u8(0);
    objects.u8(0);
    objects.u32(list.number);
    objects.u32(0);
  }
  Bytes file;
  file.text("MOBJ0200");
  file.u32(0);  // no extension data
  file.padTo(40);
  lengthPrefixed32(file, objects);
  return file.data();
}

// The text starts right after the opening parenthesis because an XML declaration must be the very
// first thing in the file.
constexpr std::string_view kMetadata = R"(<?xml version="1.0" encoding="utf-8"?>
<disclib xmlns="urn:BDA:bdmv;disclib" xmlns:di="urn:BDA:bdmv;discinfo">
  <di:discinfo>
    <di:title>
      <di:name>Fixture Disc</di:name>
      <di:numSets>2</di:numSets>
      <di:setNumber>1</di:setNumber>
    </di:title>
    <di:tableOfContents>
      <di:titleName titleNumber="1">Main Feature</di:titleName>
      <di:titleName titleNumber="2">Bonus</di:titleName>
    </di:tableOfContents>
  </di:discinfo>
</disclib>
)";

void writeFile(const std::filesystem::path& file, std::string_view contents) {
  std::filesystem::create_directories(file.parent_path());
  writeFileAtomically(file, contents);
}

// A linked clip shares its bytes with the cached one, so a test that altered it in place would
// alter the cache for later runs.
void placeClip(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  // Same file system as the cache: a hard link costs nothing; a copy when linking is refused.
  if (::link(source.c_str(), target.c_str()) != 0) {
    std::filesystem::copy_file(source, target);
  }
}

// Guards threads of this process only; the rename at the end of blurayDiscFixture settles races
// between processes.
std::mutex& generationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::vector<BlurayFixtureTitle> blurayFixtureTitles() {
  std::vector<BlurayFixtureTitle> titles;
  for (const Playlist& list : playlists()) {
    BlurayFixtureTitle title;
    title.playlist = list.number;
    std::vector<double> itemStarts;
    for (const PlayItem& item : list.items) {
      // Notes the running total before this item is added, which is where the item begins. For
      // playlist 1 the starts are 0 and 64, so its marks become chapters at 0, 32, 64 and 96 of
      // 128 s.
      itemStarts.push_back(title.durationSeconds);
      title.clipIDs.push_back(item.clipID);
      title.durationSeconds += item.outSeconds - item.inSeconds;
    }
    for (const Mark& mark : list.marks) {
      title.chapterStartSeconds.push_back(itemStarts.at(mark.playItem) + mark.secondsIntoItem);
    }
    titles.push_back(std::move(title));
  }
  return titles;
}

std::filesystem::path blurayDiscFixture(const BlurayFixtureOptions& options) {
  std::map<std::string, std::filesystem::path> clipFiles;
  // The digest covers the version, the metadata option and the clips, but not the playlist table
  // or the navigation bytes. Clips must be made before the cache is checked, since their folder
  // names are part of it.
  std::string digestText = fmt::format("bluray:{}:{};", kGeneratorVersion, options.withMetadata);
  for (const ClipRecipe& recipe : clipRecipes()) {
    clipFiles[recipe.id] = makeClip(recipe);
    // The clip's cache folder is named by the digest of its description.
    digestText += clipFiles[recipe.id].parent_path().filename().string() + ";";
  }
  const std::filesystem::path target = fixtureCacheDirectory() / sha256Hex(digestText).substr(0, 20) / "Fixture Disc";
  std::error_code ignored;
  // The folder's presence means a complete disc, because it only appears through the final rename.
  // A failed check counts as absent and leads to a build.
  if (std::filesystem::is_directory(target / "BDMV", ignored)) {
    return target;
  }
  std::lock_guard lock(generationMutex());
  // Checked again under the lock, as another thread may have finished the disc while this one
  // waited.
  if (std::filesystem::is_directory(target / "BDMV", ignored)) {
    return target;
  }

  std::filesystem::create_directories(target.parent_path());
  // Placed beside the target so that the rename stays within one file system. mkdtemp replaces the
  // X characters in the string itself, which is why it is not const.
  std::string pattern = (target.parent_path() / ".work-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Cannot make a work folder for the Blu-ray fixture");
  }
  const std::filesystem::path work = pattern;
  try {
    const std::filesystem::path bdmv = work / "BDMV";
    std::map<std::string, ClipFacts> facts;
    for (const auto& [id, file] : clipFiles) {
      // The facts of every clip must be ready before the playlists are written, as these look up
      // clip start times.
      facts[id] = analyseClip(file);
      placeClip(file, bdmv / "STREAM" / (id + ".m2ts"));
      writeFile(bdmv / "CLIPINF" / (id + ".clpi"), clipInformation(facts[id]));
    }
    for (const Playlist& list : playlists()) {
      writeFile(bdmv / "PLAYLIST" / fmt::format("{:05}.mpls", list.number), playlistFile(list, facts));
    }
    writeFile(bdmv / "index.bdmv", indexFile(playlists().size()));
    writeFile(bdmv / "MovieObject.bdmv", movieObjectFile(playlists()));
    std::filesystem::create_directories(bdmv / "BACKUP");
    std::filesystem::create_directories(bdmv / "AUXDATA");
    if (options.withMetadata) {
      writeFile(bdmv / "META" / "DL" / "bdmt_eng.xml", kMetadata);
    }
    // Publish the whole folder at once; another process that got there first keeps its copy.
    if (::rename(work.c_str(), target.c_str()) != 0 && errno != EEXIST && errno != ENOTEMPTY) {
      throw std::system_error(errno, std::generic_category(), "Cannot publish the Blu-ray fixture " + target.string());
    }
  } catch (...) {
    // Errors while cleaning up are swallowed so that the caller gets the original exception.
    std::filesystem::remove_all(work, ignored);
    throw;
  }
  // After a successful rename there is nothing left at this path; when another process won, this
  // removes the surplus copy.
  std::filesystem::remove_all(work, ignored);
  return target;
}

}  // namespace marquelle::testing
