#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "logging/AppLogger.h"
#include "marquelle.pb.h"
#include "media/GstHandles.h"

namespace marquelle {

// Pulls the timed text of one subtitle track from an app sink and hands each cue, as plain text
// with its start and duration, to the caller. Subtitle tracks are sparse: the loop never paces and
// never holds anything back, it only waits for the next cue. A part every session kind that
// extracts text tracks uses.
//
// Concurrency: run() blocks its thread (one per track) until `keepGoing` answers false or the sink
// reaches its end; the object is not changed by it, and `keepGoing` is asked at least every 100 ms.
class SubtitlePullLoop {
 public:
  SubtitlePullLoop(std::int32_t trackIndex, gst::ElementPtr sink, AppLogger logger);

  void run(const std::function<bool()>& keepGoing, const std::function<void(SubtitleData)>& deliver) const;

  // The cue a sample carries: its text cleaned, on the media's own timeline (not rebased); none for
  // a sample without a time or without text left after cleaning.
  static std::optional<SubtitleData> cueFromSample(std::int32_t trackIndex, GstSample* sample);
  // Plain text of one subtitle event: ASS/SSA event fields, entities and markup removed.
  static std::string cleanText(const std::string& text);

 private:
  const std::int32_t trackIndex_;
  const gst::ElementPtr sink_;
  const AppLogger logger_;
};

}  // namespace marquelle
