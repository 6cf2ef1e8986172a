#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "logging/AppLogger.h"
#include "media/M2TSPreScan.h"

namespace marquelle {

// What the disc feeding task reads and where it starts.
struct BlurayFeedingParameters {
  std::string sessionID;
  std::string discPath;         // absolute path of the disc folder
  std::uint32_t titleIndex = 0;  // in the list of titles of 120 s or more
  double startOffset = 0;       // seconds; 0 or less: the beginning of the title
  std::string videoCodecName;
  std::uint16_t videoPID = 0;
  std::uint16_t audioPID = 0;
  // Flushing answers in a row before the feeding gives up.
  int flushingLimit = 500;
};

// What the feeding task uses of the transcoder it feeds.
struct BlurayFeedTarget {
  // Pushes one chunk with its presentation time in seconds; answers the GStreamer flow result.
  // May block while the transcoder's app source is full.
  std::function<std::int32_t(std::string_view chunk, double ptsSeconds)> push;
  std::function<void()> signalEndOfStream;
  // Ends the transcoding with a stream error (code STREAM_ERROR_FFMPEG_FAILED) carrying the text.
  std::function<void(const std::string& message)> fail;
  // True once the transcoder has stopped or failed.
  std::function<bool()> isStoppedOrFailed;
  BDMVPreScanTarget preScan;
};

// The feeding task of a disc transcoding: opens the disc, selects the title, on a resumed start
// seeks, pre-scans the timestamps and seeks back, then reads 61,440-byte chunks (320 packets) and
// pushes each with the reader's time after it until the title ends (the end of stream is then
// signalled), the transcoder answers end of stream, a failure is reported through `fail`, or
// `cancelled` is set (looked at after the title selection, after the re-seek, after every read
// and after every push). A run of flushing answers is retried every 10 ms, each dropping its
// chunk, and fails the transcoding after `flushingLimit` in a row unless it has already stopped.
// Runs on the calling thread; the disc is closed when it returns.
void runBlurayFeeding(const BlurayFeedingParameters& parameters, const BlurayFeedTarget& target,
                      const std::atomic<bool>& cancelled, const AppLogger& logger);

}  // namespace marquelle
