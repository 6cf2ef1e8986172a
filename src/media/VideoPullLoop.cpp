/*
 * Pulls encoded pictures from an app sink and takes each through a fixed chain: copy out, announce
 * the stream, find a time, convert, gate, pace, check against real time, deliver. A picture turned
 * away before pacing is skipped and not counted. The caller's lock is let go for the pull and for
 * the pacing sleep, so the host's state can change at those two points. The loop ends when the
 * host says so, at the end of the stream or on a real-time shortfall.
 */
#include "media/VideoPullLoop.h"

#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <cmath>

namespace marquelle {
namespace {

// Bounds how long a stop goes unnoticed while the sink is empty. handleEmptyPull turns pulls into
// seconds with a factor of 0.1, so the two must change together.
constexpr GstClockTime kPullTimeout = 100 * GST_MSECOND;

double secondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// NaN needs its own test: std::max(NaN, 0.0) compares false and would return the NaN.
double startupBurst(double seconds) { return std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0); }

}  // namespace

// The pacer, the real-time monitor and the log budgets are built from options_ and burstSeconds_,
// so those two must stay declared first in the class.
VideoPullLoop::VideoPullLoop(Options options)
    : options_(std::move(options)),
      burstSeconds_(startupBurst(options_.burstSeconds)),
      pacer_(burstSeconds_, options_.clock),
      realtime_(burstSeconds_, options_.clock),
      initialization_(options_.hevcOutput) {}

// run() asks only after ensureStreamInitialization has passed, so there the tag is that of the
// announced codec and not the HEVC fallback.
nal::CodecTag VideoPullLoop::codecTag() const {
  if (!announcedCodec_) return nal::CodecTag::hevc();
  return {*announcedCodec_, VideoCodec_IsValid(*announcedCodec_)};
}

void VideoPullLoop::run(Host& host, std::unique_lock<std::mutex>& lock) {
  const AppLogger& logger = options_.logger;
  GstElement* sink = options_.sink.get();
  if (sink == nullptr) {
    logger.error("No video appsink available — aborting video pull loop");
    return;
  }
  logger.info("Starting video sample pull loop with software pacing");
  if (burstSeconds_ > 0) {
    logger.info(fmt::format("Video startup boost phase enabled: duration={:.3f}s", burstSeconds_));
  }

  while (host.keepGoing()) {
    // The blocking pull runs without the lock, so the session's other operations go on meanwhile.
    lock.unlock();
    gst::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPullTimeout));
    lock.lock();
    // The session may have stopped while the lock was free; a sample pulled meanwhile is then
    // dropped.
    if (!host.keepGoing()) break;
    if (!sample) {
      if (handleEmptyPull(host, sink)) break;
      continue;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr) {
      noBufferLines_.spend(logger, [&] { logger.warning("Video sample has no buffer"); });
      continue;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      unmappedLines_.spend(logger, [&] { logger.warning("Failed to map video buffer for reading"); });
      continue;
    }
    // The copy lets the buffer be unmapped at once, so none of the early exits below has to unmap
    // it.
    std::string data(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);

    if (!ensureStreamInitialization(host, sample.get())) continue;
    const std::optional<double> pts = resolvePTS(buffer);
    if (!pts) continue;
    // sampleCount_ holds the frames counted before this one, so these lines run from #0 to #4, and
    // a number repeats while the start-up gates drop frames.
    if (sampleCount_ <= 4) {
      logger.debug(fmt::format("Video buffer #{}: raw PTS={:.6f}s", sampleCount_, *pts));
    }
    const nal::CodecTag codec = codecTag();
    std::string avcc = nal::convertAnnexBToLengthPrefixed(nal::bytes(data), codec, true);
    // Looks at the converted bytes, so the conversion has to come first.
    const FrameType frameType = nal::isKeyframe(nal::bytes(avcc), codec) ? FRAME_TYPE_KEYFRAME : FRAME_TYPE_DELTA;
    // Gated before pacing, so a dropped frame neither starts the pacer nor uses up its burst.
    if (host.dropAtStartup(*pts, frameType)) continue;
    host.frameAdmitted(*pts, sample.get(), buffer);

    const double wait = computePacingWait(host, *pts, sample.get(), buffer);
    // The sleep gives up the lock, so the session may have closed its stream by the time the frame
    // is delivered; deliver() then answers with none.
    if (wait > 0) host.sleep(lock, wait);

    sampleCount_ += 1;
    // Client times count from the pacer's first PTS: with a first PTS of 12.0 s, a frame at 12.5 s
    // goes out as 0.5 s.
    const double normalizedPTS = *pts >= 0 ? *pts - pacer_.firstPTS() : *pts;
    const std::optional<MediaPacer::TimePoint> pacedFrom = pacer_.startTime();
    const double elapsed = pacedFrom ? secondsBetween(*pacedFrom, options_.clock()) : 0;
    // Judged after the pacing wait and before delivery: the frame that reveals the shortfall is
    // not sent.
    if (std::optional<RealtimeProgressMonitor::Shortfall> shortfall =
            realtime_.frameDelivered(normalizedPTS, sampleCount_)) {
      host.fellBehind(*shortfall, normalizedPTS, sampleCount_);
      break;
    }
    emitFrame(host, std::move(avcc), frameType, normalizedPTS, *pts, elapsed);
  }
  logger.info("Video sample pull loop ended");
}

bool VideoPullLoop::handleEmptyPull(Host& host, GstElement* sink) {
  // An empty pull is either a timeout or the end, and this tells them apart. GStreamer also
  // answers true for a sink that has left PAUSED and PLAYING, so a stopped pipeline ends the loop
  // here too.
  if (gst_app_sink_is_eos(GST_APP_SINK(sink))) {
    options_.logger.info(fmt::format("End of video stream reached after {} samples", sampleCount_));
    host.endOfStream(sampleCount_);
    return true;
  }
  // Counts empty pulls over the whole run; a sample in between does not reset it. Lines come at 1,
  // 50, 100 and so on, with 50 shown as about 5.0 s.
  nilPullCount_ += 1;
  if (nilPullCount_ == 1 || nilPullCount_ % kNilPullLogInterval == 0) {
    // A first empty pull is a tenth of a second without a picture, which a start on a busy machine
    // takes: a note. Every later line is kNilPullLogInterval pulls without one, a stall: a warning.
    const std::string line = fmt::format(
        "Video appsink: {} nil pulls (~{:.1f}s), {} samples received so far, position={:.3f}s, {}", nilPullCount_,
        static_cast<double>(nilPullCount_) * 0.1, sampleCount_, host.position(), host.stateSummary());
    if (nilPullCount_ == 1) {
      options_.logger.info(line);
    } else {
      options_.logger.warning(line);
    }
  }
  return false;
}

// Offers each sample to the builder until one completes the parameter sets; after that
// announcedCodec_ answers at once, which keeps the announcement to one per run. Samples offered
// before then are skipped, and a sample without caps counts as skipped too.
bool VideoPullLoop::ensureStreamInitialization(Host& host, GstSample* sample) {
  const AppLogger& logger = options_.logger;
  if (announcedCodec_) return true;
  if (gst_sample_get_caps(sample) == nullptr) {
    noCapsLines_.spend(logger, [&] { logger.warning("Could not get caps from video sample"); });
  } else if (std::optional<StreamInitialization> init = initialization_.offer(sample, host.duration())) {
    const bool hevc = init->selected_video_codec() == VIDEO_CODEC_HEVC;
    if (hevc) {
      logger.info(fmt::format("Extracted VPS ({} bytes), SPS ({} bytes) and PPS ({} bytes)", init->vps_nal().size(),
                              init->sps_nal().size(), init->pps_nal().size()));
    } else {
      logger.info(fmt::format("Extracted SPS ({} bytes) and PPS ({} bytes)", init->sps_nal().size(),
                              init->pps_nal().size()));
    }
    logger.info(fmt::format("Stream initialization prepared: {}, {}x{}, PCM Float32 48kHz stereo",
                            hevc ? "HEVC" : "H.264", init->width(), init->height()));
    logger.info("Sending stream initialization parameters");
    announcedCodec_ = init->selected_video_codec();
    host.announce(*init);
    // The frame that completed the parameter sets goes on like any other.
    return true;
  }
  // Counted even when the log budget holds the line back, so a line that does appear gives the
  // full number skipped.
  parameterSetWaitCount_ += 1;
  parameterSetLines_.spend(logger, [&] {
    logger.warning(fmt::format("Waiting for video parameter sets before stream initialization (codec preference {}, "
                               "skipped {} frame(s))",
                               options_.codecPreference, parameterSetWaitCount_));
  });
  return false;
}

std::optional<double> VideoPullLoop::resolvePTS(GstBuffer* buffer) {
  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    const double pts = static_cast<double>(GST_BUFFER_PTS(buffer)) / 1e9;
    // Learned once, from two successive valid times: 1.00 s then 1.04 s give 0.04 s, or 25 fps. A
    // zero lastValidPTS_ means no time yet, so a stream that starts at 0 learns from its second
    // and third times. Steps backwards, as reordered pictures give, and gaps of half a second or
    // more are passed over.
    if (lastValidPTS_ > 0 && !expectedFrameDuration_) {
      const double delta = pts - lastValidPTS_;
      if (delta > 0 && delta < 0.5) {
        expectedFrameDuration_ = delta;
        options_.logger.info(
            fmt::format("Calculated video frame duration: {:.6f}s ({:.2f} fps)", delta, 1.0 / delta));
      }
    }
    lastValidPTS_ = pts;
    return pts;
  }
  if (expectedFrameDuration_ && lastValidPTS_ > 0) return lastValidPTS_ + *expectedFrameDuration_;
  return std::nullopt;
}

double VideoPullLoop::computePacingWait(Host& host, double pts, GstSample* sample, GstBuffer* buffer) {
  // Video anchors its own pacing: the burst ends relative to the wall time of its first frame.
  const std::optional<TimePoint> anchor = pacer_.started() ? std::optional(pacer_.firstWallTime()) : std::nullopt;
  // The anchor is read before this call, so the first frame is paced without one; firstWallTime()
  // is used only once the pacer has started.
  const MediaPacer::Decision decision = pacer_.pace(pts, anchor);
  if (decision.event == MediaPacer::Event::started) {
    // The system clock serves this log line alone; the host gets the pacer's steady-clock anchor.
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    options_.logger.info(fmt::format("Video pacing initialized at PTS={:.3f}s (wall={:.3f})", pts, wall));
    std::optional<double> segmentStreamTime;
    const GstSegment* segment = gst_sample_get_segment(sample);
    // Needs the buffer's own timestamp: a time estimated by resolvePTS belongs to no segment
    // position, so the host then gets no stream time.
    if (segment != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) && segment->format == GST_FORMAT_TIME) {
      const guint64 streamTime = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
      // GStreamer returns GST_CLOCK_TIME_NONE for a time outside the segment; dividing that would
      // pass on a huge bogus time.
      if (streamTime != GST_CLOCK_TIME_NONE) segmentStreamTime = static_cast<double>(streamTime) / 1e9;
    }
    host.pacingStarted(pacer_.firstWallTime(), segmentStreamTime);
  } else if (decision.event == MediaPacer::Event::burstEnded) {
    options_.logger.info(fmt::format("Video startup boost phase completed at relativePTS={:.3f}s after emitting {} "
                                     "frame(s) without pacing waits (sharedAnchor=videoWallClock)",
                                     decision.relativeSeconds, pacer_.itemsInBurst()));
  }
  return decision.waitSeconds;
}

void VideoPullLoop::emitFrame(Host& host, std::string avccData, FrameType frameType, double normalizedPTS, double pts,
                              double elapsed) {
  VideoFrameData frame;
  frame.set_nal_unit_data(std::move(avccData));
  frame.set_frame_type(frameType);
  frame.set_presentation_timestamp(normalizedPTS);
  // The count already includes this frame, so lines come for frames 1, 100, 200 and so on.
  if (sampleCount_ == 1 || sampleCount_ % 100 == 0) {
    options_.logger.debug(fmt::format(
        "Video frame #{}: normalizedPTS={:.3f}s, rawPTS={:.3f}s, firstPTS={:.3f}s, elapsed={:.3f}s", sampleCount_,
        normalizedPTS, pts, pts - normalizedPTS, elapsed));
  }
  // Without an open stream there is no answer, and the yield counter records nothing for the
  // frame.
  if (std::optional<YieldResult> result = host.deliver(std::move(frame))) {
    if (auto line = yields_.record(*result, normalizedPTS)) {
      options_.logger.log(line->level, line->text, std::source_location::current());
    }
  }
}

}  // namespace marquelle
