#include <fmt/format.h>

#include "media/GStreamerTranscodingSession.h"
#include "media/SubtitlePullLoop.h"

namespace marquelle {

std::string GStreamerTranscodingSession::cleanSubtitleText(const std::string& text) {
  return SubtitlePullLoop::cleanText(text);
}

void GStreamerTranscodingSession::pullSubtitleEventsLoop(std::int32_t trackIndex, gst::ElementPtr sink) {
  // Subtitles run to their own end like audio: a cue after the last video frame still counts.
  const SubtitlePullLoop loop(trackIndex, std::move(sink), logger_);
  loop.run(
      [this] {
        std::lock_guard lock(mutex_);
        return !cancelRequested_.load() && state_.value == GStreamerTranscodingState::Case::transcoding;
      },
      [this](SubtitleData cue) {
        std::lock_guard lock(mutex_);
        if (!cancelRequested_.load()) outputs_.deliverSubtitle(std::move(cue));
      });
}

}  // namespace marquelle
