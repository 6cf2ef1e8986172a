/*
 * Finds the presentation times at which audio, video and the first video keyframe begin in a run
 * of transport stream chunks, and hands the differences to a target. runBDMVPreScan reads chunks
 * and passes them to scanM2TSForPESPTS until the audio time and a keyframe are known, the chunk
 * limit is reached, the input ends or the caller cancels. The scan keeps its progress in the
 * diagnostics struct, so chunks must come in stream order for a video PES to continue into the
 * next one. Times stay in 90 kHz ticks until they are logged or subtracted.
 */
#include "media/M2TSPreScan.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace marquelle {
namespace {

// A 188-byte transport packet behind a 4-byte prefix, which is why the sync byte 0x47 is looked
// for at offset 4.
constexpr std::size_t kPacketSize = 192;
// Used only to estimate megabytes for a log line; it equals 320 whole packets, while the real
// chunk size is up to readChunk.
constexpr std::size_t kChunkBytes = 61440;
constexpr double kTicksPerSecond = 90000.0;
constexpr std::uint16_t kNullPID = 0x1FFF;

double seconds(std::uint64_t ticks) { return static_cast<double>(ticks) / kTicksPerSecond; }

std::string lowered(std::string_view value) {
  std::string result(value);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Private stream 1, extended stream ids, MPEG audio and video. Others, such as padding, may lack
// the optional PES header that the PTS is read from.
bool acceptedStreamID(std::uint8_t id) {
  return id == 0xBD || id == 0xFD || (id >= 0xC0 && id <= 0xDF) || (id >= 0xE0 && id <= 0xEF);
}

// Joins the 33 PTS bits spread over five bytes, dropping the marker bits; the caller must ensure
// five readable bytes. Bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000 ticks, one
// second.
std::uint64_t readPTS(const std::uint8_t* p) {
  return (std::uint64_t{(p[0] >> 1) & 7u} << 30) | (std::uint64_t{p[1]} << 22) | (std::uint64_t{p[2]} >> 1 << 15) |
         (std::uint64_t{p[3]} << 7) | (std::uint64_t{p[4]} >> 1);
}

// Where the packet's payload starts; none when the packet carries an adaptation field only.
std::optional<std::size_t> payloadStart(const std::uint8_t* b, std::size_t pos, std::size_t end) {
  const std::uint8_t control = b[pos + 7] & 0x30;
  if (control == 0x20) return std::nullopt;
  std::size_t start = pos + 8;
  // The adaptation field's length byte does not count itself, hence the extra 1: a length of 7
  // puts the payload at pos + 16. A large length can give a start past the packet, so callers
  // compare it with the end.
  if ((control & 0x20) != 0 && pos + 8 < end) start = pos + 8 + 1 + b[pos + 8];
  return start;
}

void appendPayload(M2TSPTSDiagnostics& d, const std::uint8_t* b, std::size_t from, std::size_t end) {
  // Cannot wrap below zero, because each append is cut to the room left and so the buffer never
  // outgrows the limit.
  const std::size_t room = M2TSPTSDiagnostics::maxVideoPESAccumulationBytes - d.videoPESPayload.size();
  const std::size_t until = std::min(end, from + room);
  if (from < until) d.videoPESPayload.insert(d.videoPESPayload.end(), b + from, b + until);
}

std::string optionalSeconds(std::optional<double> value, std::string_view missing, int decimals) {
  return value ? fmt::format("{:.{}f}s", *value, decimals) : std::string(missing);
}

}  // namespace

// Looks for three- or four-byte start codes and judges the byte after each by codec. The codec
// name's case does not matter, and an unlisted codec never yields a keyframe.
bool containsKeyframe(const std::uint8_t* bytes, std::size_t start, std::size_t end, std::string_view codecName) {
  const std::string codec = lowered(codecName);
  std::size_t i = start;
  while (i + 3 < end) {
    std::size_t v = 0;
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      v = i + 3;
    } else if (i + 4 < end && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) {
      v = i + 4;
    } else {
      ++i;
      continue;
    }
    if (v >= end) {
      ++i;
      continue;
    }
    const std::uint8_t b = bytes[v];
    bool keyframe = false;
    if (codec == "h264") {
      keyframe = (b & 0x1F) == 5;
    } else if (codec == "hevc" || codec == "h265") {
      // The NAL type sits above the lowest bit: 0x26 gives 19. Types 19 and 20 are the IDR
      // pictures; other random access types, such as CRA (21), do not count.
      const unsigned type = (b >> 1) & 0x3F;
      keyframe = type == 19 || type == 20;
    } else if (codec == "mpeg2" || codec == "mpeg1") {
      keyframe = b == 0xB3 || (b == 0x00 && v + 2 < end && (bytes[v + 2] & 0x38) == 0x08);
    } else if (codec == "vc1") {
      // VC-1 entry point and sequence headers.
      keyframe = b == 0x0E || b == 0x0F;
    }
    if (keyframe) return true;
    i = v + 1;
  }
  return false;
}

// Only whole packets are read: a tail shorter than 192 bytes is not carried over, so chunks should
// end on a packet boundary.
void scanM2TSForPESPTS(std::string_view chunk, M2TSPTSDiagnostics& d, const AppLogger& logger) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(chunk.data());
  const std::size_t n = chunk.size();
  std::size_t pos = 0;
  while (pos + kPacketSize <= n) {
    const std::size_t end = pos + kPacketSize;
    if (b[pos + 4] != 0x47) {
      std::optional<std::size_t> next;
      // Sync is lost, so move on byte by byte to the next offset with a sync byte in place. If
      // none leaves room for a whole packet, the rest of the chunk is dropped.
      for (std::size_t q = pos + 1; q + kPacketSize <= n; ++q) {
        if (b[q + 4] == 0x47) {
          next = q;
          break;
        }
      }
      if (!next) break;
      pos = *next;
      continue;
    }
    const auto pid = static_cast<std::uint16_t>(((b[pos + 5] & 0x1F) << 8) | b[pos + 6]);
    const bool unitStart = (b[pos + 5] & 0x40) != 0;
    pos = end;  // every path below goes on with the next packet
    const std::size_t at = end - kPacketSize;

    if (pid == 0) {
      if (unitStart) d.sawPAT = true;
      continue;
    }
    if (pid == kNullPID) continue;

    if (!unitStart) {
      // A continuation packet: gather more of the current video PES while its keyframe is unknown.
      if (pid != d.videoPID || d.firstVideoIDRPTSTicks ||
          d.videoPESPayload.size() >= M2TSPTSDiagnostics::maxVideoPESAccumulationBytes) {
        continue;
      }
      const auto start = payloadStart(b, at, end);
      if (start && *start < end) appendPayload(d, b, *start, end);
      continue;
    }

    if (auto known = d.pidStreamType.find(pid); known != d.pidStreamType.end()) {
      // Audio is done after its first PTS, but video PES starts are needed until a keyframe is
      // found, since each one closes the PES before it.
      if ((known->second == "audio" && d.firstPTSByPID.contains(pid)) ||
          (known->second == "video" && d.firstVideoIDRPTSTicks)) {
        continue;
      }
    }
    const std::uint8_t control = b[at + 7] & 0x30;
    if (control == 0x20) continue;
    const std::size_t p = (control & 0x20) != 0 ? at + 8 + 1 + b[at + 8] : at + 8;
    // Nine bytes reach up to and including the PES header length at p + 8.
    if (p + 9 > end) continue;
    std::string kind;
    if (pid == d.videoPID) {
      kind = "video";
    } else if (pid == d.audioPID) {
      kind = "audio";
    } else {
      continue;
    }
    if (b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 1) continue;
    // PES starts seen before the first PAT are only counted; their times are not used.
    if (!d.sawPAT) {
      ++d.prePATPESCount;
      continue;
    }
    const std::uint8_t streamID = b[p + 3];
    if (!acceptedStreamID(streamID)) continue;
    d.pidStreamType[pid] = kind;
    // The PTS takes five bytes after the nine fixed ones, and the top flag bit says whether it is
    // there.
    if (p + 14 > end || (b[p + 7] & 0x80) == 0) continue;
    const std::uint64_t pts = readPTS(b + p + 9);
    // Keeps the first PTS in stream order, which need not be the smallest when pictures are stored
    // out of display order.
    if (!d.firstPTSByPID.contains(pid)) {
      d.firstPTSByPID[pid] = pts;
      logger.info(fmt::format("M2TS raw PES PTS: PID=0x{:x} ({}), streamID=0x{:x}, PTS={} ticks = {:.6f}s", pid, kind,
                              streamID, pts, seconds(pts)));
    }
    if (pid == d.videoPID && !d.firstVideoIDRPTSTicks) {
      // A new video PES completes the one gathered so far, so that one is checked before its
      // buffer is cleared. A keyframe in it gets its own PTS, not the PTS just read.
      if (d.currentVideoPESPTSTicks && !d.videoPESPayload.empty() &&
          containsKeyframe(d.videoPESPayload.data(), 0, d.videoPESPayload.size(), d.videoCodecName)) {
        d.firstVideoIDRPTSTicks = d.currentVideoPESPTSTicks;
        logger.info(fmt::format("M2TS video IDR found (cross-packet): PID=0x{:x}, PTS={} ticks = {:.6f}s", pid,
                                *d.currentVideoPESPTSTicks, seconds(*d.currentVideoPESPTSTicks)));
      }
      d.currentVideoPESPTSTicks = pts;
      d.videoPESPayload.clear();
      const std::size_t payload = p + 9 + b[p + 8];
      if (payload < end) appendPayload(d, b, payload, end);
    }
  }

  // Checks the PES still open at the end of the chunk, so a keyframe already gathered needs no
  // further read. The buffer is kept, and without a match the next chunk adds to it.
  if (!d.firstVideoIDRPTSTicks && d.currentVideoPESPTSTicks && !d.videoPESPayload.empty() &&
      containsKeyframe(d.videoPESPayload.data(), 0, d.videoPESPayload.size(), d.videoCodecName)) {
    d.firstVideoIDRPTSTicks = d.currentVideoPESPTSTicks;
    logger.info(fmt::format("M2TS video IDR found (end-of-chunk): PID=0x{:x}, PTS={} ticks = {:.6f}s", d.videoPID,
                            *d.currentVideoPESPTSTicks, seconds(*d.currentVideoPESPTSTicks)));
  }
  ++d.chunksScanned;
}

void logM2TSDiagnosticsSummary(const M2TSPTSDiagnostics& d, double readerTimeAtSeek, double requestedOffset,
                               const AppLogger& logger) {
  const auto video = d.firstPTSByPID.find(d.videoPID);
  const auto audio = d.firstPTSByPID.find(d.audioPID);
  if (video != d.firstPTSByPID.end() && audio != d.firstPTSByPID.end()) {
    const double audioSeconds = seconds(audio->second);
    const std::optional<double> idr =
        d.firstVideoIDRPTSTicks ? std::optional<double>(seconds(*d.firstVideoIDRPTSTicks)) : std::nullopt;
    logger.warning(fmt::format(
        "M2TS PES PTS DIAGNOSTIC SUMMARY: videoPID=0x{:x} firstPTS={:.6f}s, idrPTS={}, audioPID=0x{:x} PTS={:.6f}s, "
        "keyframeGap={}, readerTimeAtSeek={:.3f}s, requestedOffset={:.3f}s, chunksScanned={}, prePATPESSkipped={}",
        d.videoPID, seconds(video->second), optionalSeconds(idr, "not found", 6), d.audioPID, audioSeconds,
        optionalSeconds(idr ? std::optional<double>(*idr - audioSeconds) : std::nullopt, "n/a", 6), readerTimeAtSeek,
        requestedOffset, d.chunksScanned, d.prePATPESCount));
    return;
  }
  std::vector<std::string> observed;
  // Lists PIDs with a recorded PTS; the scan records one only for the two target PIDs.
  for (const auto& [pid, pts] : d.firstPTSByPID) observed.push_back(fmt::format("0x{:x}", pid));
  logger.warning(fmt::format(
      "M2TS PES PTS diagnostics incomplete after {} chunks: targetVideoPID=0x{:x} found={}, foundIDR={}, "
      "targetAudioPID=0x{:x} found={}, observedPIDs={}",
      d.chunksScanned, d.videoPID, video != d.firstPTSByPID.end(), d.firstVideoIDRPTSTicks.has_value(), d.audioPID,
      audio != d.firstPTSByPID.end(), fmt::join(observed, ", ")));
}

// Works on its own copy of the diagnostics, so results leave through the target's callbacks, each
// of which may be unset. Cancelling stops the reading, but the summary is still logged and times
// already found are still reported.
void runBDMVPreScan(const std::function<std::string()>& readChunk, const std::function<bool()>& isCancelled,
                    M2TSPTSDiagnostics d, double readerTimeAtSeek, double requestedOffset,
                    const BDMVPreScanTarget& target, const AppLogger& logger) {
  if (!isCancelled()) {
    for (;;) {
      const std::string chunk = readChunk();
      if (chunk.empty()) break;
      scanM2TSForPESPTS(chunk, d, logger);
      // A found keyframe implies a video PTS, as the scan records that first, so video needs no
      // test of its own.
      const bool needMore = !d.firstPTSByPID.contains(d.audioPID) || !d.firstVideoIDRPTSTicks;
      if (d.chunksScanned >= M2TSPTSDiagnostics::maxChunksToScan || !needMore || isCancelled()) break;
    }
  }
  logM2TSDiagnosticsSummary(d, readerTimeAtSeek, requestedOffset, logger);

  const auto audioEntry = d.firstPTSByPID.find(d.audioPID);
  // Audio is the reference for the alignment values, so without its PTS no callback is made.
  if (audioEntry == d.firstPTSByPID.end()) return;
  const std::uint64_t audioTicks = audioEntry->second;
  const double audio = seconds(audioTicks);
  std::optional<std::uint64_t> videoTicks;
  if (auto v = d.firstPTSByPID.find(d.videoPID); v != d.firstPTSByPID.end()) videoTicks = v->second;
  const std::optional<std::uint64_t> idrTicks = d.firstVideoIDRPTSTicks;
  const std::optional<double> video = videoTicks ? std::optional<double>(seconds(*videoTicks)) : std::nullopt;
  const std::optional<double> idr = idrTicks ? std::optional<double>(seconds(*idrTicks)) : std::nullopt;
  auto minusAudio = [audio](std::optional<double> value) {
    return value ? std::optional<double>(*value - audio) : std::nullopt;
  };

  logger.info(fmt::format("BDMV A/V alignment: firstVideo={}, IDR={}, audio={:.3f}s, streamGap(IDR-audio)={}, "
                          "streamGap(video-audio)={}",
                          optionalSeconds(video, "n/a", 3), optionalSeconds(idr, "not found", 3), audio,
                          optionalSeconds(minusAudio(idr), "n/a", 3), optionalSeconds(minusAudio(video), "n/a", 3)));
  auto ticksText = [](std::optional<std::uint64_t> ticks) {
    return ticks ? fmt::format("{} ({:.6f}s)", *ticks, seconds(*ticks)) : std::string("nil");
  };
  auto differenceText = [](std::optional<double> value) {
    return value ? fmt::format("{:.6f}s", *value) : std::string("nil");
  };
  logger.debug(fmt::format("BDMV pre-scan PTS: audioTicks={}, videoTicks={}, idrTicks={}, video-audio={}, IDR-audio={}",
                           ticksText(audioTicks), ticksText(videoTicks), ticksText(idrTicks),
                           differenceText(minusAudio(video)), differenceText(minusAudio(idr))));

  if (target.setPreScanPTS) target.setPreScanPTS(audio, video);
  if (video) {
    // Positive when video starts later: video at 900000 ticks (10.0 s) and audio at 891000 (9.9 s)
    // give 0.1 s.
    const double offset = *video - audio;
    logger.info(fmt::format("BDMV stream domain offset: {:.6f}s (firstVideo={:.6f}s - audio={:.6f}s)", offset, *video,
                            audio));
    if (target.setStreamDomainOffset) target.setStreamDomainOffset(offset);
  }
  if (!idr) {
    logger.warning(fmt::format(
        "BDMV pre-scan did NOT find IDR keyframe after {} chunks (~{}MB). Video gate inactive — pre-IDR corrupt frames "
        "will not be dropped, and A/V alignment will be incorrect (videoRelativeOffset ≈ 0).",
        d.chunksScanned, (d.chunksScanned * kChunkBytes) >> 20));
  }
  // Only a keyframe later than the first video PTS makes a gap; when the first picture is the
  // keyframe, the callback is not made. The frame count is a rough figure for the log: 0.5 s /
  // 0.042 rounds to 12.
  if (idr && video && *idr - *video > 0) {
    const double gap = *idr - *video;
    logger.info(fmt::format("BDMV pre-IDR video gap: {:.3f}s ({} frames at 23.976fps)", gap, std::lround(gap / 0.042)));
    if (target.setPreIDRVideoGap) target.setPreIDRVideoGap(gap);
  }
  // Logged only, and only above 50 ms; no callback receives this value.
  if (idr && *idr - audio > 0.05) {
    logger.info(fmt::format("BDMV audio alignment offset (diagnostic): {:.3f}s (IDR={:.3f}s, audio={:.3f}s)",
                            *idr - audio, *idr, audio));
  }
}

}  // namespace marquelle
