#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/AppLogger.h"

namespace marquelle {

// Timestamps of a Blu-ray title's transport stream measured right after a seek, in the stream's
// own 90 kHz clock: the first PTS of the chosen audio and video PIDs and the PTS of the first
// video PES that holds a keyframe. A plain value owned by the disc feeding task.
struct M2TSPTSDiagnostics {
  static constexpr std::uint64_t maxChunksToScan = 500;
  static constexpr std::size_t maxVideoPESAccumulationBytes = 4096;

  M2TSPTSDiagnostics(std::string videoCodecName, std::uint16_t videoPID, std::uint16_t audioPID)
      : videoCodecName(std::move(videoCodecName)), videoPID(videoPID), audioPID(audioPID) {}

  std::map<std::uint16_t, std::uint64_t> firstPTSByPID;  // only the chosen video and audio PIDs
  std::map<std::uint16_t, std::string> pidStreamType;    // "video" or "audio", once a PES start was seen
  std::optional<std::uint64_t> firstVideoIDRPTSTicks;
  std::string videoCodecName;  // selects the keyframe rule
  std::uint16_t videoPID = 0;
  std::uint16_t audioPID = 0;
  std::uint64_t chunksScanned = 0;
  bool sawPAT = false;
  int prePATPESCount = 0;  // PES starts of the chosen PIDs skipped before any PAT
  std::vector<std::uint8_t> videoPESPayload;  // the beginning of the current video PES's payload
  std::optional<std::uint64_t> currentVideoPESPTSTicks;
};

// True when bytes [start, end) hold the start of a keyframe for the codec ("h264", "hevc"/"h265",
// "mpeg2"/"mpeg1", "vc1"; case is ignored; any other codec never has one): an Annex-B start code
// (3 or 4 bytes) whose next byte begins an IDR picture, an MPEG sequence header or intra picture,
// or a VC-1 entry point or sequence header.
bool containsKeyframe(const std::uint8_t* bytes, std::size_t start, std::size_t end, std::string_view codecName);

// Reads one chunk of 192-byte M2TS packets and updates `diagnostics`: the first PTS of the chosen
// PIDs (once a PAT has been seen) and the first video PES with a keyframe (its first 4,096 payload
// bytes are searched, gathered across packets and chunks). Packets are not carried across chunks:
// a trailing partial packet is ignored; a lost sync byte is found again. Never fails.
void scanM2TSForPESPTS(std::string_view chunk, M2TSPTSDiagnostics& diagnostics, const AppLogger& logger);

// One warning line: the full summary when both PIDs have a first PTS, otherwise what is missing.
void logM2TSDiagnosticsSummary(const M2TSPTSDiagnostics& diagnostics, double readerTimeAtSeek,
                               double requestedOffset, const AppLogger& logger);

// Where the pre-scan hands its results (the wrapped transcoding session).
struct BDMVPreScanTarget {
  // The first audio PTS and the first video PTS (when seen), in seconds.
  std::function<void(double audioSeconds, std::optional<double> firstVideoSeconds)> setPreScanPTS;
  std::function<void(double seconds)> setStreamDomainOffset;
  std::function<void(double seconds)> setPreIDRVideoGap;
};

// The pre-scan phase of a resumed disc start, run right after the seek: reads chunks with
// `readChunk` (an empty chunk ends the title) until both the first audio PTS and the video
// keyframe are known, 500 chunks were read, or `isCancelled` answers true; logs the summary; and,
// when the audio PID was seen, logs the alignment and hands the values to `target`. The caller
// seeks back to the offset afterwards.
void runBDMVPreScan(const std::function<std::string()>& readChunk, const std::function<bool()>& isCancelled,
                    M2TSPTSDiagnostics diagnostics, double readerTimeAtSeek, double requestedOffset,
                    const BDMVPreScanTarget& target, const AppLogger& logger);

}  // namespace marquelle
