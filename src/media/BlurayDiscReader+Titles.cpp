/*
 * Copies libbluray's title, clip, chapter, stream and metadata records into the program's own
 * structs, which hold no pointers into the library. The copying runs in jobs on the reader's
 * worker thread, while the code tables are plain functions without state. A stream's coding type
 * is looked at first, because it decides whether the format and rate numbers are read as video or
 * as audio values.
 */
#include <libbluray/bluray.h>
#include <libbluray/meta_data.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "media/BlurayDiscReader.h"
#include "platform/Text.h"

namespace marquelle {
namespace {

constexpr double kTicksPerSecond = 90000.0;
// Duplicate titles and titles that repeat a clip are left out: the library's "relevant titles".
constexpr std::uint8_t kRelevantTitles = TITLES_FILTER_DUP_TITLE | TITLES_FILTER_DUP_CLIP;

double seconds(std::uint64_t ticks) { return static_cast<double>(ticks) / kTicksPerSecond; }

// The bytes up to the first zero (at most `limit`) as text; empty when they are not UTF-8.
template <std::size_t N>
std::string fixedText(const char (&bytes)[N], std::size_t limit) {
  // The array may be filled to its last byte with no closing zero, so the scan is bounded by both
  // the limit and the array's size.
  const std::size_t length = ::strnlen(bytes, std::min(limit, N));
  const std::string_view value(bytes, length);
  return text::isValidUtf8(value) ? std::string(value) : std::string();
}
template <std::size_t N>
std::string fixedText(const std::uint8_t (&bytes)[N], std::size_t limit) {
  const char(&asChars)[N] = reinterpret_cast<const char(&)[N]>(bytes);
  return fixedText(asChars, limit);
}

// Folds a null pointer and an empty string into one absent value, so a caller has a single case to
// test.
std::optional<std::string> nonEmpty(const char* value) {
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// The coding type goes along with each format and rate number, since the same number has two
// meanings: format 6 is "1080p" for coding type 0x1B but "5.1" for 0x81.
BlurayStreamInfo convertStream(const BLURAY_STREAM_INFO& stream) {
  BlurayStreamInfo info;
  info.pid = stream.pid;
  info.codingType = stream.coding_type;
  info.codecName = codecNameForCodingType(stream.coding_type);
  info.formatName = formatNameForStream(stream.format, stream.coding_type);
  info.rateName = rateNameForStream(stream.rate, stream.coding_type);
  info.language = fixedText(stream.lang, 4);
  info.channelLayout = channelLayoutForStream(stream.format, stream.coding_type);
  info.resolution = resolutionForStream(stream.format, stream.coding_type);
  if (stream.aspect == BLURAY_ASPECT_RATIO_16_9) {
    info.aspectRatio = "16:9";
  } else if (stream.aspect == BLURAY_ASPECT_RATIO_4_3) {
    info.aspectRatio = "4:3";
  }
  return info;
}

std::vector<BlurayStreamInfo> convertStreams(const BLURAY_STREAM_INFO* streams, unsigned count) {
  std::vector<BlurayStreamInfo> converted;
  // A null array gives an empty list whatever the count says.
  if (streams == nullptr) return converted;
  converted.reserve(count);
  for (unsigned i = 0; i < count; ++i) converted.push_back(convertStream(streams[i]));
  return converted;
}

// The index is passed in because the record is stored under its place in the library's filtered
// list, which is what a later title selection expects.
BlurayTitleInfo convertTitle(const BLURAY_TITLE_INFO& title, std::uint32_t index) {
  BlurayTitleInfo info;
  info.index = index;
  info.playlist = title.playlist;
  info.durationSeconds = seconds(title.duration);
  info.clipCount = title.clip_count;
  info.angleCount = title.angle_count;
  info.chapterCount = title.chapter_count;
  // The null test is part of the loop condition, so a title without a chapter table gets an empty
  // list while chapterCount keeps the library's number.
  for (std::uint32_t i = 0; title.chapters != nullptr && i < title.chapter_count; ++i) {
    const BLURAY_TITLE_CHAPTER& chapter = title.chapters[i];
    info.chapters.push_back({chapter.idx, seconds(chapter.start), seconds(chapter.duration),
                             static_cast<std::uint32_t>(chapter.clip_ref)});
  }
  for (std::uint32_t i = 0; title.clips != nullptr && i < title.clip_count; ++i) {
    const BLURAY_CLIP_INFO& clip = title.clips[i];
    // The values fill BlurayClipInfo by position. Exchanging two of the times would still compile,
    // so this order must follow the struct's fields.
    info.clips.push_back({fixedText(clip.clip_id, 6), clip.pkt_count, seconds(clip.start_time),
                          seconds(clip.in_time), seconds(clip.out_time), clip.video_stream_count,
                          clip.audio_stream_count, clip.pg_stream_count});
  }
  // The count is tested as well as the pointer, because the first element is read without a loop
  // to guard it.
  if (title.clips != nullptr && title.clip_count > 0) {
    const BLURAY_CLIP_INFO& first = title.clips[0];
    info.videoStreams = convertStreams(first.video_streams, first.video_stream_count);
    info.audioStreams = convertStreams(first.audio_streams, first.audio_stream_count);
    info.subtitleStreams = convertStreams(first.pg_streams, first.pg_stream_count);
  }
  return info;
}

}  // namespace

// Codes 0x90 to 0x92 fail both this test and the audio one, so those streams get neither a
// resolution nor a channel layout.
bool isBlurayVideoCodingType(std::uint8_t codingType) {
  switch (codingType) {
    case 0x01: case 0x02: case 0x1B: case 0x24: case 0xEA:
      return true;
    default:
      return false;
  }
}

bool isBlurayAudioCodingType(std::uint8_t codingType) {
  switch (codingType) {
    case 0x03: case 0x04: case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86:
    case 0xA1: case 0xA2:
      return true;
    default:
      return false;
  }
}

std::string codecNameForCodingType(std::uint8_t codingType) {
  switch (codingType) {
    case 0x01: return "mpeg1";
    case 0x02: return "mpeg2";
    case 0x03: return "mp1";
    case 0x04: return "mp2";
    case 0x1B: return "h264";
    case 0x24: return "hevc";
    case 0x80: return "lpcm";
    case 0x81: return "ac3";
    case 0x82: return "dts";
    case 0x83: return "truehd";
    case 0x84: return "eac3";
    case 0x85: return "dtshd";
    case 0x86: return "dtshd-ma";
    case 0x90: return "pgs";
    case 0x91: return "igs";
    case 0x92: return "text-subtitle";
    case 0xA1: return "eac3-secondary";
    case 0xA2: return "dtshd-secondary";
    case 0xEA: return "vc1";
    // An unlisted code stays readable in its name: 0x7F becomes "unknown-0x7f".
    default: return fmt::format("unknown-0x{:x}", codingType);
  }
}

namespace {

std::string videoFormatName(std::uint8_t format) {
  switch (format) {
    case 1: return "480i";
    case 2: return "576i";
    case 3: return "480p";
    case 4: return "1080i";
    case 5: return "720p";
    case 6: return "1080p";
    case 7: return "576p";
    case 8: return "2160p";
    default: return "unknown";
  }
}

std::string audioFormatName(std::uint8_t format) {
  switch (format) {
    case 1: return "mono";
    case 3: return "stereo";
    case 6: return "5.1";
    case 12: return "combo";
    default: return "unknown";
  }
}

}  // namespace

// Whatever is not a video type falls through to the audio names, so the two cases here are video
// and everything else.
std::string formatNameForStream(std::uint8_t format, std::uint8_t codingType) {
  return isBlurayVideoCodingType(codingType) ? videoFormatName(format) : audioFormatName(format);
}

// As with formats, the number alone is ambiguous: rate 4 is "29.97" for video and "96kHz"
// otherwise.
std::string rateNameForStream(std::uint8_t rate, std::uint8_t codingType) {
  if (isBlurayVideoCodingType(codingType)) {
    switch (rate) {
      case 1: return "23.976";
      case 2: return "24";
      case 3: return "25";
      case 4: return "29.97";
      case 6: return "50";
      case 7: return "59.94";
      default: return "unknown";
    }
  }
  switch (rate) {
    case 1: return "48kHz";
    case 4: return "96kHz";
    case 5: return "192kHz";
    case 12: case 14: return "48/96kHz combo";
    default: return "unknown";
  }
}

std::optional<std::string> channelLayoutForStream(std::uint8_t format, std::uint8_t codingType) {
  // Absent means that the stream is not audio; an audio stream with an unlisted format gives
  // "unknown" instead.
  if (!isBlurayAudioCodingType(codingType)) return std::nullopt;
  return audioFormatName(format);
}

std::optional<std::string> resolutionForStream(std::uint8_t format, std::uint8_t codingType) {
  if (!isBlurayVideoCodingType(codingType)) return std::nullopt;
  return videoFormatName(format);
}

std::vector<BlurayTitleInfo> BlurayDiscReader::getTitles(std::uint32_t minTitleLengthSeconds) {
  return run([this, minTitleLengthSeconds] {
    std::vector<BlurayTitleInfo> titles;
    // The library keeps the list built here, and both the loop below and selectTitle address
    // titles by their position in it. A later call with another minimum length can therefore
    // change what an index means.
    const std::uint32_t count = bd_get_titles(bd_, kRelevantTitles, minTitleLengthSeconds);
    for (std::uint32_t i = 0; i < count; ++i) {
      BLURAY_TITLE_INFO* title = bd_get_title_info(bd_, i, 0);
      // The skipped title still uses up its number: if the second of three cannot be read, the
      // result holds indexes 0 and 2, so a title's place in the vector may differ from its index.
      if (title == nullptr) continue;
      titles.push_back(convertTitle(*title, i));
      // Each record belongs to the caller of bd_get_title_info and is released once converted; the
      // converted title keeps copies of its own.
      bd_free_title_info(title);
    }
    return titles;
  });
}

BlurayDiscInfo BlurayDiscReader::getDiscInfo() {
  return run([this] {
    BlurayDiscInfo info;
    // Locked inside the job, so a caller does not hold up other discs while its work is still
    // waiting in this reader's queue.
    std::lock_guard parser(metadataParserMutex());
    // A disc without metadata is not an error: the name stays absent and the set numbers keep
    // their defaults of 1 of 1.
    if (const META_DL* meta = bd_get_meta(bd_); meta != nullptr) {
      info.discName = nonEmpty(meta->di_name);
      info.setNumber = meta->di_set_number;
      info.setCount = meta->di_num_sets;
      for (std::uint32_t i = 0; meta->toc_entries != nullptr && i < meta->toc_count; ++i) {
        info.tocEntries.push_back({meta->toc_entries[i].title_number, nonEmpty(meta->toc_entries[i].title_name)});
      }
    }
    if (const BLURAY_DISC_INFO* disc = bd_get_disc_info(bd_); disc != nullptr) {
      // This is the disc's own title count, not the size of the filtered list from getTitles, so
      // the two may differ.
      info.titleCount = disc->num_titles;
    }
    return info;
  });
}

std::int32_t BlurayDiscReader::mainTitle() {
  return run([this] { return static_cast<std::int32_t>(bd_get_main_title(bd_)); });
}

}  // namespace marquelle
