/*
 * Streams one disc title into a transcoder on the calling thread. The reader is opened, its title
 * list built and the title selected before any data is read; a positive start offset adds a seek,
 * a pre-scan and a second seek. The loop then reads a chunk, pushes it and lets the flow result
 * decide whether to go on, end quietly or report a failure through the target.
 */
#include "media/BlurayDiscFeeder.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "media/BlurayDiscReader.h"

namespace marquelle {
namespace {

constexpr std::int64_t kChunkBytes = 61440;
// Has to equal the minimum length used when the title index was handed out: another value would
// filter the list differently, and the same index could then mean another title.
constexpr std::uint32_t kMinimumTitleSeconds = 120;
constexpr auto kFlushingPause = std::chrono::milliseconds(10);
constexpr double kBlockedPushSeconds = 1.0;

// These match GStreamer's GST_FLOW_OK, GST_FLOW_FLUSHING and GST_FLOW_EOS.
constexpr std::int32_t kFlowOK = 0;
constexpr std::int32_t kFlowFlushing = -2;
constexpr std::int32_t kFlowEOS = -3;

double seconds(std::uint64_t ticks) { return static_cast<double>(ticks) / 90000.0; }

}  // namespace

void runBlurayFeeding(const BlurayFeedingParameters& p, const BlurayFeedTarget& target,
                      const std::atomic<bool>& cancelled, const AppLogger& logger) {
  const auto reader = BlurayDiscReader::open(p.discPath);
  if (!reader) {
    target.fail("Failed to open BlurayDiscReader at: " + p.discPath);
    return;
  }
  // Makes the library's filtered list that the title index refers to.
  (void)reader->getTitles(kMinimumTitleSeconds);
  if (!reader->selectTitle(p.titleIndex)) {
    target.fail(fmt::format("Failed to select title {}", p.titleIndex));
    return;
  }

  if (p.startOffset > 0) {
    const std::int64_t position = reader->seek(p.startOffset);
    if (position < 0) {
      target.fail(fmt::format("Failed to seek Blu-ray title {} to {:.3f}s", p.titleIndex, p.startOffset));
      return;
    }
    // The seek may land at another time than the one asked for, so the pre-scan is given both the
    // reader's own time and the requested offset.
    const double readerTimeAtSeek = seconds(reader->tellTime());
    logger.info(fmt::format("BDMV seek applied: requested={:.3f}s, tellTime={:.3f}s, bytePosition={}", p.startOffset,
                            readerTimeAtSeek, position));
    runBDMVPreScan([&reader] { return reader->read(kChunkBytes); }, [&cancelled] { return cancelled.load(); },
                   M2TSPTSDiagnostics(p.videoCodecName, p.videoPID, p.audioPID), readerTimeAtSeek, p.startOffset,
                   target.preScan, logger);
    // The pre-scan reads through this same reader and moves its position; without a second seek
    // the feeding would begin after the scanned data.
    if (reader->seek(p.startOffset) < 0) {
      target.fail(
          fmt::format("Failed to re-seek Blu-ray title {} to {:.3f}s after pre-scan", p.titleIndex, p.startOffset));
      return;
    }
  }
  if (cancelled) return;

  // Counts accepted chunks only, while the counter below holds the flushing answers in a row and
  // returns to 0 on each accepted chunk.
  std::uint64_t pushed = 0;
  int flushing = 0;
  for (;;) {
    const std::string chunk = reader->read(kChunkBytes);
    if (cancelled) return;
    // No data is a normal end only after at least one accepted chunk; before that the transcoder
    // has received nothing, so it is reported as a failure.
    if (chunk.empty()) {
      if (pushed > 0) {
        target.signalEndOfStream();
        logger.info("End of BDMV stream signaled to appsrc");
      } else {
        target.fail(fmt::format(
            "Blu-ray read returned no data before any transport stream payload was produced (disc={}, title={})",
            p.discPath, p.titleIndex));
      }
      return;
    }

    const double readerSeconds = seconds(reader->tellTime());
    const auto pushStart = std::chrono::steady_clock::now();
    const std::int32_t flow = target.push(chunk, readerSeconds);
    const double pushSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pushStart).count();
    if (pushSeconds > kBlockedPushSeconds) {
      logger.warning(fmt::format("BDMV appsrc push blocked for {:.3f}s (chunk={}, bytes={})", pushSeconds, pushed + 1,
                                 chunk.size()));
    }

    if (flow == kFlowOK) {
      ++pushed;
      flushing = 0;
      if (pushed <= 3 || pushed % 500 == 0) {
        logger.info(fmt::format("BDMV feed chunk #{}: pushed {} bytes to appsrc (readerTime={:.3f}s)", pushed,
                                chunk.size(), seconds(reader->tellTime())));
      }
      if (cancelled) return;
      continue;
    }
    if (flow == kFlowEOS) {
      logger.info(fmt::format("BDMV appsrc push reported EOS after {} chunks", pushed));
      return;
    }
    if (flow == kFlowFlushing) {
      // A stop flushes the pipeline: the push it met ends the feeding, with no retry and no warning.
      if (cancelled || target.isStoppedOrFailed()) return;
      // The counter does not yet include this answer, hence the + 1: warnings come for answers 1,
      // 2 and 3, then 100, 200 and so on.
      if (flushing < 3 || (flushing + 1) % 100 == 0) {
        logger.warning(fmt::format("BDMV appsrc push returned flushing flow={} (consecutive={}); retrying", flow,
                                   flushing + 1));
      }
      // With a limit of 500, the first 499 answers are each followed by a pause, about 5 s in
      // total, and the 500th ends the feeding.
      if (flushing + 1 < p.flushingLimit) {
        std::this_thread::sleep_for(kFlushingPause);
        ++flushing;  // the chunk is dropped: the next read goes on after it
        if (cancelled) return;
        continue;
      }
      if (target.isStoppedOrFailed()) return;
      target.fail(fmt::format("BDMV appsrc remained in flushing state for too long (consecutive={}, chunk={})",
                              flushing + 1, pushed + 1));
      return;
    }
    target.fail(fmt::format("appsrc push failed for BDMV session {}: flow={} chunk={} bytes={}", p.sessionID, flow,
                            pushed + 1, chunk.size()));
    return;
  }
}

}  // namespace marquelle
