/*
 * Tests the disc reader on generated discs, along with the functions that name stream codes and
 * classify a disc by its title lengths. The usual path is to open a folder, list the titles above
 * a minimum length, select one by its index, then seek and read its stream in chunks. Helpers
 * cover the opening and selecting steps and throw when the fixture itself is at fault, so the test
 * bodies deal only with the behaviour under test. Later tests cover one reader shared by threads,
 * separate readers on one folder, and many discs being opened at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "media/BlurayContent.h"
#include "media/BlurayDiscReader.h"
#include "support/BlurayFixtures.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using testing::blurayDiscFixture;
using testing::blurayFixtureTitles;
using testing::BlurayFixtureOptions;
using testing::kBlurayFixtureAudioPID;
using testing::kBlurayFixtureVideoPID;

constexpr std::uint32_t kMinimumTitleSeconds = 120;
// 320 packets of 192 bytes, so a full read ends on a packet boundary.
constexpr std::int64_t kChunk = 61440;

// The result points into the given vector and is valid only while that vector lives unchanged; a
// playlist that is not listed gives null.
const BlurayTitleInfo* byPlaylist(const std::vector<BlurayTitleInfo>& titles, std::uint32_t playlist) {
  for (const BlurayTitleInfo& title : titles) {
    if (title.playlist == playlist) return &title;
  }
  return nullptr;
}

// Throws when the disc does not open, so callers can use the reader without a null check.
std::unique_ptr<BlurayDiscReader> openFixture(const BlurayFixtureOptions& options = {}) {
  auto reader = BlurayDiscReader::open(blurayDiscFixture(options).string());
  if (!reader) throw std::runtime_error("the generated disc did not open");
  return reader;
}

// Selects the title of `playlist` in the list of titles of 120 s or more.
std::uint32_t selectPlaylist(BlurayDiscReader& reader, std::uint32_t playlist) {
  // The titles are listed first because selectTitle() takes an index from that list, not a
  // playlist number.
  const auto titles = reader.getTitles(kMinimumTitleSeconds);
  const BlurayTitleInfo* title = byPlaylist(titles, playlist);
  if (title == nullptr) throw std::runtime_error("playlist missing from the title list");
  if (!reader.selectTitle(title->index)) throw std::runtime_error("title did not select");
  return title->index;
}

TEST(BlurayDiscReader, ListsTheLongTitlesWithTheirChaptersClipsAndFirstClipStreams) {
  auto reader = openFixture();
  const auto titles = reader->getTitles(kMinimumTitleSeconds);
  ASSERT_EQ(titles.size(), 3u) << "the 10 s extra is shorter than the minimum";

  std::vector<std::uint32_t> indices;
  for (const auto& title : titles) indices.push_back(title.index);
  EXPECT_EQ(indices, (std::vector<std::uint32_t>{0, 1, 2})) << "indices are positions in the library's list";

  // Walks the fixture's own description rather than the reader's list, so a title missing from the
  // list is noticed too. The short extra is expected to be absent.
  for (const auto& expected : blurayFixtureTitles()) {
    SCOPED_TRACE(expected.playlist);
    const BlurayTitleInfo* title = byPlaylist(titles, expected.playlist);
    if (expected.durationSeconds < kMinimumTitleSeconds) {
      EXPECT_EQ(title, nullptr);
      continue;
    }
    ASSERT_NE(title, nullptr);
    EXPECT_NEAR(title->durationSeconds, expected.durationSeconds, 1e-6);
    EXPECT_EQ(title->angleCount, 1);
    // Asserted rather than expected, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(title->clipCount, expected.clipIDs.size());
    ASSERT_EQ(title->clips.size(), expected.clipIDs.size());
    double clipStart = 0;
    for (std::size_t i = 0; i < title->clips.size(); ++i) {
      const BlurayClipInfo& clip = title->clips[i];
      EXPECT_EQ(clip.clipID, expected.clipIDs[i]);
      EXPECT_GT(clip.packetCount, 0u);
      EXPECT_NEAR(clip.startTimeSeconds, clipStart, 1e-6);
      // The muxer starts its clock at one hour; the play items begin at the clip's first picture.
      EXPECT_NEAR(clip.inTimeSeconds, 3600.0, 1e-6);
      // Out minus in is the time a clip plays, and the sum so far is where the next one must
      // start. A 64 s first clip runs from 3600 to 3664 on its own clock, so the second starts at
      // 64 in the title.
      clipStart += clip.outTimeSeconds - clip.inTimeSeconds;
      EXPECT_EQ(clip.videoStreamCount, 1);
      EXPECT_EQ(clip.audioStreamCount, 1);
      EXPECT_EQ(clip.pgStreamCount, 0);
    }
    // After the last clip the running sum has to equal the length of the whole title.
    EXPECT_NEAR(clipStart, expected.durationSeconds, 1e-6);

    ASSERT_EQ(title->chapterCount, expected.chapterStartSeconds.size());
    ASSERT_EQ(title->chapters.size(), expected.chapterStartSeconds.size());
    double chapterTotal = 0;
    for (std::size_t i = 0; i < title->chapters.size(); ++i) {
      EXPECT_EQ(title->chapters[i].index, i);
      EXPECT_NEAR(title->chapters[i].startSeconds, expected.chapterStartSeconds[i], 1e-6);
      chapterTotal += title->chapters[i].durationSeconds;
    }
    // Chapter lengths that add up to the title's length show that the last chapter reaches the
    // title's end.
    EXPECT_NEAR(chapterTotal, expected.durationSeconds, 1e-6);
    EXPECT_EQ(title->chapters.back().clipRef, title->clips.size() - 1) << "the last chapter lies in the last clip";

    // The format name appears twice: once as the general format and once as the resolution for
    // video or the channel layout for audio. The field that does not apply to the kind of stream
    // stays empty.
    BlurayStreamInfo video{kBlurayFixtureVideoPID, "h264", 0x1B, "1080p", "24", "", std::nullopt, "1080p", "16:9"};
    BlurayStreamInfo audio{kBlurayFixtureAudioPID, "ac3", 0x81, "stereo", "48kHz", "eng", "stereo", std::nullopt,
                           std::nullopt};
    EXPECT_EQ(title->videoStreams, std::vector<BlurayStreamInfo>{video});
    EXPECT_EQ(title->audioStreams, std::vector<BlurayStreamInfo>{audio});
    EXPECT_TRUE(title->subtitleStreams.empty());
  }
}

TEST(BlurayDiscReader, StreamRecordsComeFromTheFirstClipAndNameEveryCode) {
  auto reader = openFixture();
  // A minimum of 0 lets the 10 s extra in, which makes four titles instead of three.
  const auto titles = reader->getTitles(0);
  ASSERT_EQ(titles.size(), 4u);
  const BlurayTitleInfo* extra = byPlaylist(titles, 4);
  ASSERT_NE(extra, nullptr);
  EXPECT_NEAR(extra->durationSeconds, 10.0, 1e-6);
  ASSERT_EQ(extra->clips.size(), 2u);
  EXPECT_EQ(extra->clips[1].videoStreamCount, 1) << "the second clip lists only its real streams";
  EXPECT_EQ(extra->clips[1].audioStreamCount, 1);
  EXPECT_EQ(extra->clips[1].pgStreamCount, 0);

  // The aspect comes from the clip information, which describes only the clip's real PIDs.
  const std::vector<BlurayStreamInfo> video{
      {kBlurayFixtureVideoPID, "hevc", 0x24, "2160p", "50", "", std::nullopt, "2160p", "16:9"},
      {0x1012, "vc1", 0xEA, "1080i", "59.94", "", std::nullopt, "1080i", std::nullopt},
  };
  // Three audio records, though the second clip counts only one audio stream, so the list cannot
  // have been taken from that clip.
  const std::vector<BlurayStreamInfo> audio{
      {kBlurayFixtureAudioPID, "dtshd-ma", 0x86, "5.1", "48kHz", "eng", "5.1", std::nullopt, std::nullopt},
      {0x1101, "ac3", 0x81, "stereo", "48kHz", "fra", "stereo", std::nullopt, std::nullopt},
      {0x1102, "lpcm", 0x80, "mono", "48kHz", "deu", "mono", std::nullopt, std::nullopt},
  };
  // A subtitle stream has neither format nor rate, so both read "unknown" while layout and
  // resolution stay empty.
  const std::vector<BlurayStreamInfo> subtitles{
      {0x1200, "pgs", 0x90, "unknown", "unknown", "eng", std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(extra->videoStreams, video);
  EXPECT_EQ(extra->audioStreams, audio);
  EXPECT_EQ(extra->subtitleStreams, subtitles);
}

TEST(BlurayDiscReader, NamesTheDiscCodes) {
  struct Case {
    std::uint8_t coding;
    std::uint8_t format;
    std::uint8_t rate;
    std::string codec;
    std::string formatName;
    std::string rateName;
    std::optional<std::string> channels;
    std::optional<std::string> resolution;
  };
  // The same number means different things under different coding types: rate 5 is 192kHz for 0xA2
  // but unknown for 0x02. An unrecognised coding is named by its hex value in lower case without
  // padding, so 0x0A gives "unknown-0xa". Its format is still named as for audio, but it gets no
  // channel layout.
  const std::vector<Case> cases{
      {0x86, 6, 1, "dtshd-ma", "5.1", "48kHz", "5.1", std::nullopt},
      {0x90, 0, 0, "pgs", "unknown", "unknown", std::nullopt, std::nullopt},
      {0x24, 8, 6, "hevc", "2160p", "50", std::nullopt, "2160p"},
      {0x20, 6, 2, "unknown-0x20", "5.1", "unknown", std::nullopt, std::nullopt},
      {0x0A, 1, 1, "unknown-0xa", "mono", "48kHz", std::nullopt, std::nullopt},
      {0xEA, 4, 7, "vc1", "1080i", "59.94", std::nullopt, "1080i"},
      {0x02, 9, 5, "mpeg2", "unknown", "unknown", std::nullopt, "unknown"},
      {0x83, 12, 14, "truehd", "combo", "48/96kHz combo", "combo", std::nullopt},
      {0xA2, 3, 5, "dtshd-secondary", "stereo", "192kHz", "stereo", std::nullopt},
      {0x92, 3, 4, "text-subtitle", "stereo", "96kHz", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    EXPECT_EQ(codecNameForCodingType(c.coding), c.codec);
    EXPECT_EQ(formatNameForStream(c.format, c.coding), c.formatName);
    EXPECT_EQ(rateNameForStream(c.rate, c.coding), c.rateName);
    EXPECT_EQ(channelLayoutForStream(c.format, c.coding), c.channels);
    // An unknown video format gives the text "unknown", while a stream that is not video gives no
    // value at all.
    EXPECT_EQ(resolutionForStream(c.format, c.coding), c.resolution);
  }
}

TEST(BlurayDiscReader, ReportsTheDiscMetadataOrItsAbsence) {
  const BlurayDiscInfo withMetadata = openFixture()->getDiscInfo();
  EXPECT_EQ(withMetadata.discName, "Fixture Disc");
  EXPECT_EQ(withMetadata.setNumber, 1);
  EXPECT_EQ(withMetadata.setCount, 2);
  EXPECT_EQ(withMetadata.titleCount, 4u);
  ASSERT_EQ(withMetadata.tocEntries.size(), 2u);
  EXPECT_EQ(withMetadata.tocEntries[0].titleNumber, 1u);
  EXPECT_EQ(withMetadata.tocEntries[0].titleName, "Main Feature");
  EXPECT_EQ(withMetadata.tocEntries[1].titleName, "Bonus");

  // Without metadata the name and the contents list are empty and the set falls back to disc 1 of
  // 1. The title count stays at 4, so it does not depend on the metadata.
  const BlurayDiscInfo without = openFixture({.withMetadata = false})->getDiscInfo();
  EXPECT_EQ(without.discName, std::nullopt);
  EXPECT_EQ(without.setNumber, 1);
  EXPECT_EQ(without.setCount, 1);
  EXPECT_TRUE(without.tocEntries.empty());
  EXPECT_EQ(without.titleCount, 4u);
}

TEST(BlurayDiscReader, MainTitleIsTheLongestPlaylist) {
  auto reader = openFixture();
  const auto titles = reader->getTitles(kMinimumTitleSeconds);
  const std::int32_t main = reader->mainTitle();
  // The result is signed, so it is checked for a negative value before the casts below, which
  // would turn one into a huge index.
  ASSERT_GE(main, 0);
  ASSERT_LT(static_cast<std::size_t>(main), titles.size());
  EXPECT_EQ(titles[static_cast<std::size_t>(main)].playlist, 1u);
}

// A copy of the generated disc in `folder` whose playlist files are written in `order`, with
// playlist 5 a byte-for-byte copy of playlist 1 (a duplicate of the feature, as real discs have
// many). File systems list a folder in the order its entries were made (tmpfs: newest first) or
// in the order of a hash of their names (ext4), seldom by name.
std::filesystem::path discWithPlaylistsWrittenIn(const std::filesystem::path& folder,
                                                 const std::vector<std::uint32_t>& order) {
  namespace fs = std::filesystem;
  const fs::path source = blurayDiscFixture();
  fs::copy(source, folder, fs::copy_options::recursive);
  const fs::path playlists = folder / "BDMV" / "PLAYLIST";
  // The folder is emptied and made again so that its entries are created in exactly the order
  // given, not in the order of the recursive copy.
  fs::remove_all(playlists);
  fs::create_directory(playlists);
  for (const std::uint32_t number : order) {
    // Number 5 takes the content of playlist 1 but keeps its own file name, 00005.mpls.
    const std::uint32_t content = number == 5 ? 1 : number;
    fs::copy_file(source / "BDMV" / "PLAYLIST" / fmt::format("{:05}.mpls", content),
                  playlists / fmt::format("{:05}.mpls", number));
  }
  return folder;
}

// The title list, the title numbers of disc paths, the duplicate kept and the main title must be
// the same wherever the disc folder lies: they follow playlist numbers, not directory order.
TEST(BlurayDiscReader, TitlesFollowPlaylistNumbersWhateverTheDirectoryOrder) {
  testing::TempHome home;
  // The first order writes duplicate 5 before playlist 1, the other two write it after. The last
  // is already ascending and must give the same result as the shuffled ones.
  const std::vector<std::vector<std::uint32_t>> orders{{5, 3, 1, 4, 2}, {2, 4, 1, 3, 5}, {1, 2, 3, 4, 5}};
  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(orders[i]));
    // Each order gets its own folder, so no playlist from an earlier round is left in it.
    const auto folder = discWithPlaylistsWrittenIn(home.root() / fmt::format("Disc {}", i), orders[i]);
    auto reader = BlurayDiscReader::open(folder.string());
    ASSERT_TRUE(reader);
    const auto titles = reader->getTitles(kMinimumTitleSeconds);
    std::vector<std::uint32_t> playlists;
    std::vector<std::uint32_t> indices;
    for (const auto& title : titles) {
      playlists.push_back(title.playlist);
      indices.push_back(title.index);
    }
    EXPECT_EQ(playlists, (std::vector<std::uint32_t>{1, 2, 3})) << "the lowest-numbered duplicate is kept";
    EXPECT_EQ(indices, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(reader->mainTitle(), 0);
    // Five playlist files give four titles, because the duplicate is dropped even when no minimum
    // length applies.
    EXPECT_EQ(reader->getTitles(0).size(), 4u);

    // Selecting a title by its index plays that title: the feature starts with clip 00001, the
    // second title with clip 00002.
    for (const std::uint32_t index : {0u, 1u}) {
      ASSERT_TRUE(reader->selectTitle(index));
      const std::string clip = titles[index].clips.at(0).clipID;
      std::ifstream file(folder / "BDMV" / "STREAM" / (clip + ".m2ts"), std::ios::binary);
      // Sized in advance because the file read writes straight into the string's buffer.
      std::string head(static_cast<std::size_t>(kChunk), '\0');
      file.read(head.data(), kChunk);
      // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two blocks
      // of 61440 binary bytes.
      EXPECT_TRUE(reader->read(kChunk) == head) << "title " << index << " should start with clip " << clip;
    }
  }
}

TEST(BlurayDiscReader, AFolderThatIsNoDiscDoesNotOpen) {
  testing::TempHome home;
  testing::LogCapture logs;
  const std::string missing = (home.root() / "no such disc").string();
  // A folder that cannot be opened gives a null reader and a log line, not an exception.
  EXPECT_EQ(BlurayDiscReader::open(missing), nullptr);
  EXPECT_TRUE(logs.contains("Failed to open Blu-ray disc at: " + missing));
}

TEST(BlurayDiscReader, ReadsTheWholeTitleAsAlignedPacketsThenEmpty) {
  auto reader = openFixture();
  const std::uint32_t index = selectPlaylist(*reader, 1);
  const auto titles = reader->getTitles(kMinimumTitleSeconds);
  // The list is fetched again for its packet counts and the title selected after it, so the reads
  // below do not depend on what listing does to an earlier selection.
  ASSERT_TRUE(reader->selectTitle(index));
  std::uint64_t expectedBytes = 0;
  // Using the index as a position works because the titles that pass the minimum come first in the
  // list, with indices 0 to 2.
  for (const auto& clip : titles[index].clips) expectedBytes += std::uint64_t{clip.packetCount} * 192;

  std::uint64_t total = 0;
  std::size_t chunks = 0;
  for (;;) {
    const std::string chunk = reader->read(kChunk);
    // An empty chunk is the only sign that the title has ended.
    if (chunk.empty()) break;
    ++chunks;
    ASSERT_LE(chunk.size(), static_cast<std::size_t>(kChunk));
    ASSERT_EQ(chunk.size() % 192, 0u);
    for (std::size_t at = 0; at < chunk.size(); at += 192) {
      // Each 192-byte packet is a 4-byte header followed by a 188-byte transport stream packet,
      // whose first byte is the sync byte 0x47. Finding it at offset 4 of every packet shows that
      // no read started in the middle of one.
      ASSERT_EQ(static_cast<unsigned char>(chunk[at + 4]), 0x47) << "chunk " << chunks << " offset " << at;
    }
    total += chunk.size();
    // Turns a reader that never reports the end into a failure instead of an endless loop.
    ASSERT_LT(chunks, 10000u) << "the title never ended";
  }
  EXPECT_EQ(total, expectedBytes);
  EXPECT_TRUE(reader->read(kChunk).empty()) << "reading past the end stays empty";
  EXPECT_TRUE(reader->read(0).empty());
  EXPECT_TRUE(reader->read(-1).empty());
}

TEST(BlurayDiscReader, SeeksByTimeIntoTheRightClip) {
  auto reader = openFixture();
  const std::uint32_t index = selectPlaylist(*reader, 1);
  const auto titles = reader->getTitles(kMinimumTitleSeconds);
  ASSERT_TRUE(reader->selectTitle(index));
  // Signed like the result of seek(), so the two can be compared directly.
  const std::int64_t firstClipBytes = std::int64_t{titles[index].clips[0].packetCount} * 192;

  testing::LogCapture logs;
  const std::int64_t inSecondClip = reader->seek(70.0);
  ASSERT_GE(inSecondClip, 0);
  EXPECT_GE(inSecondClip, firstClipBytes) << "70 s into the title lies in its second clip";
  // tellTime() counts in ticks of 90 kHz, so 70 s is 6300000 ticks, the figure expected in the log
  // line below.
  const double reached = static_cast<double>(reader->tellTime()) / 90000.0;
  // The seek may land up to about a second early, so the lower bound is looser than the upper one.
  EXPECT_GE(reached, 68.9);
  EXPECT_LE(reached, 70.1);
  EXPECT_TRUE(logs.contains("BDMV seek diagnostics: requested=70.000s, ticks=6300000, seekPosition="));
  const std::string chunk = reader->read(kChunk);
  ASSERT_FALSE(chunk.empty());
  // The sync byte at offset 4 shows that the seek landed on the start of a packet.
  EXPECT_EQ(static_cast<unsigned char>(chunk[4]), 0x47);

  // Seeking backwards after a read must work as well, and the position must fall back into the
  // first clip.
  const std::int64_t inFirstClip = reader->seek(10.0);
  ASSERT_GE(inFirstClip, 0);
  EXPECT_LT(inFirstClip, firstClipBytes);

  EXPECT_EQ(reader->seek(-5.0), 0) << "a negative time seeks to the start";
  EXPECT_TRUE(logs.contains("requested=0.000s, ticks=0,"));
  EXPECT_EQ(reader->tellTime(), 0u);

  // A time that is not finite or lies far past the end is refused with a negative result, unlike a
  // negative time, which is moved to 0.
  EXPECT_LT(reader->seek(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_LT(reader->seek(std::numeric_limits<double>::infinity()), 0);
  EXPECT_LT(reader->seek(1e12), 0);
}

TEST(BlurayDiscReader, RefusesATitleOutsideTheList) {
  auto reader = openFixture();
  const auto titles = reader->getTitles(kMinimumTitleSeconds);
  // The size is the first index past the end, here 3. It is refused although a list without a
  // minimum has a fourth title.
  EXPECT_FALSE(reader->selectTitle(static_cast<std::uint32_t>(titles.size())));
  // Adding 1 to the largest value wraps to 0, so a range check written that way would accept it.
  EXPECT_FALSE(reader->selectTitle(std::numeric_limits<std::uint32_t>::max()));
}

TEST(BlurayDiscReader, CallsFromManyThreadsAreServedOneAtATime) {
  auto reader = openFixture();
  selectPlaylist(*reader, 1);
  // Atomic because all four threads add to it; the reader itself is shared without a lock in the
  // test.
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reader, &bytes] {
      for (int i = 0; i < 3; ++i) {
        bytes += reader->read(kChunk).size();
        (void)reader->tellTime();
      }
    });
  }
  // The threads hold references to the reader and the counter, so they are joined before either is
  // looked at.
  for (auto& thread : threads) thread.join();
  // Twelve whole chunks, all inside the first clip: none was lost or torn by a concurrent call.
  EXPECT_EQ(bytes.load(), 12u * static_cast<std::uint64_t>(kChunk));
  EXPECT_GT(reader->tellTime(), 0u);
}

TEST(BlurayDiscReader, SeparateReadersOfOneFolderAreIndependent) {
  auto first = openFixture();
  auto second = openFixture();
  selectPlaylist(*first, 1);
  selectPlaylist(*second, 1);
  // Only the first reader is moved. If the two shared a position, the second would read from about
  // 90 s rather than from the start.
  ASSERT_GE(first->seek(90.0), 0);
  const std::string fromStart = second->read(kChunk);
  ASSERT_FALSE(fromStart.empty());
  EXPECT_LT(second->tellTime(), first->tellTime());
}

TEST(BlurayContent, ClassifiesDiscsByTheirTitleLengths) {
  struct Case {
    std::vector<double> durations;
    BlurayContentType expected;
  };
  // A single title counts as a movie, and so does a longest title more than twice the next: 7201
  // exceeds 2 x 3600, 7200 does not. A second title of length 0 does not make the first a movie.
  // Two equal titles of 600 s make a season, while 590 and 580 are too short for one.
  const std::vector<Case> cases{
      {{}, BlurayContentType::ambiguous},
      {{42}, BlurayContentType::movie},
      {{7201, 3600}, BlurayContentType::movie},
      {{7200, 3600}, BlurayContentType::ambiguous},  // exactly twice is not "more than twice"
      {{2700, 2650, 2600, 300}, BlurayContentType::tvSeason},
      {{5000, 0}, BlurayContentType::ambiguous},
      {{590, 580}, BlurayContentType::ambiguous},
      {{600, 600}, BlurayContentType::tvSeason},
      {{1300, 2700, 2650, 1200}, BlurayContentType::tvSeason},  // m is the shorter middle value: 1300
  };
  for (const Case& c : cases) {
    std::vector<BlurayTitleInfo> titles;
    for (double d : c.durations) {
      BlurayTitleInfo title;
      title.index = static_cast<std::uint32_t>(titles.size());
      title.durationSeconds = d;
      titles.push_back(title);
    }
    EXPECT_EQ(classifyBlurayContent(titles), c.expected) << ::testing::PrintToString(c.durations);
  }
}

// Playback, the disc's feeding and disc thumbnails open discs on threads of their own, often the same
// disc at once: libbluray reads a disc's metadata with libxml2 and tears the parser down after each
// read, which is not safe on two threads at once, so opening must never run side by side.
TEST(BlurayDiscReaderConcurrency, DiscsOpenSafelyFromManyThreadsAtOnce) {
  // The fixture path is obtained once before the threads start, so they compete only in opening
  // and reading the disc.
  const std::string disc = blurayDiscFixture().string();
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        auto reader = BlurayDiscReader::open(disc);
        // A failed open is not reported here but leaves the final count below 96. Each reader is
        // destroyed at the end of its round, so closing overlaps with opening on other threads
        // too.
        if (!reader) continue;
        if (!reader->getTitles(kMinimumTitleSeconds).empty()) ++opened;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 8 * 12);
}

}  // namespace
}  // namespace marquelle
