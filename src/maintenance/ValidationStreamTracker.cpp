#include "maintenance/ValidationStreamTracker.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace marquelle {

namespace {

void widen(std::optional<double>& low, std::optional<double>& high, double value) {
  low = low ? std::min(*low, value) : value;
  high = high ? std::max(*high, value) : value;
}

double span(const std::optional<double>& low, const std::optional<double>& high) {
  if (!low || !high) return 0.0;
  return std::max(0.0, *high - *low);
}

// A timestamp later than any before, on a stream that still spans less than `required`.
bool movesTowards(double required, const std::optional<double>& low, const std::optional<double>& high, double value) {
  return (!high || value > *high) && span(low, high) < required;
}

}  // namespace

void ValidationStreamTracker::recordVideoTimestamp(double seconds) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  if (movesTowards(requiredSpanSeconds_, videoMin_, videoMax_, seconds)) ++progress_;
  widen(videoMin_, videoMax_, seconds);
  checkSuccessLocked();
}

void ValidationStreamTracker::recordAudioTimestamp(double seconds) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  if (movesTowards(requiredSpanSeconds_, audioMin_, audioMax_, seconds)) ++progress_;
  widen(audioMin_, audioMax_, seconds);
  checkSuccessLocked();
}

void ValidationStreamTracker::recordDuration(double seconds) {
  std::lock_guard lock(mutex_);
  if (finished_ || !std::isfinite(seconds) || seconds <= 0) return;
  durationSeconds_ = seconds;
  checkSuccessLocked();
}

void ValidationStreamTracker::recordNoSoundTrack() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  noSoundTrack_ = true;
  checkSuccessLocked();
}

void ValidationStreamTracker::videoEnded() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  videoEnded_ = true;
  ++progress_;
  checkSuccessLocked();
}

void ValidationStreamTracker::audioEnded() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  audioEnded_ = true;
  ++progress_;
  checkSuccessLocked();
}

void ValidationStreamTracker::checkSuccessLocked() {
  if (!videoMin_) return;
  // A file without a sound track, as the session announced it: its pictures alone are judged.
  const bool silent = noSoundTrack_;
  if (!audioMin_ && !silent) return;
  const bool videoSpans = span(videoMin_, videoMax_) >= requiredSpanSeconds_;
  if (videoSpans && (silent || span(audioMin_, audioMax_) >= requiredSpanSeconds_)) {
    finishLocked(nullptr);
    return;
  }
  // Played through: the streams over, each having reached the end of a source of known length.
  // A last picture or sound buffer starts short of the end, and an edit list may shift the first
  // picture, so a second (or 2% of a long source) of slack is allowed; a source cut off earlier
  // than that has not played through and is judged by the time limit.
  if (!videoEnded_ || (!audioEnded_ && !silent) || durationSeconds_ <= 0) return;
  const double slack = std::max(1.0, durationSeconds_ * 0.02);
  const bool videoThrough = *videoMax_ + slack >= durationSeconds_;
  const bool audioThrough = silent || *audioMax_ + slack >= durationSeconds_;
  if (videoThrough && audioThrough) finishLocked(nullptr);
}

void ValidationStreamTracker::finish(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  finishLocked(std::move(error));
}

void ValidationStreamTracker::finishLocked(std::exception_ptr error) {
  if (finished_) return;
  finished_ = true;
  result_ = std::move(error);
  decided_.notify_all();
}

void ValidationStreamTracker::waitForResult() {
  std::unique_lock lock(mutex_);
  decided_.wait(lock, [&] { return finished_; });
  if (result_) std::rethrow_exception(result_);
}

bool ValidationStreamTracker::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::uint64_t ValidationStreamTracker::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::string ValidationStreamTracker::timeoutMessage(double limitSeconds) const {
  std::lock_guard lock(mutex_);
  const auto limit = static_cast<long long>(limitSeconds);
  const bool video = videoMin_.has_value();
  const bool audio = audioMin_.has_value();
  // A file without a sound track is judged on its pictures alone, and so is the text.
  if (noSoundTrack_) {
    if (!video) return fmt::format("No video frames received within {}s", limit);
    return fmt::format("Timeout after {}s: video span {:.2f}s is below {:.2f}s", limit, span(videoMin_, videoMax_),
                       requiredSpanSeconds_);
  }
  if (!video && !audio) return fmt::format("Timeout after {}s: no video frames or audio samples received", limit);
  if (video && !audio) return fmt::format("No audio samples received within {}s", limit);
  if (!video) return fmt::format("No video frames received within {}s", limit);
  const double v = span(videoMin_, videoMax_);
  const double a = span(audioMin_, audioMax_);
  const double r = requiredSpanSeconds_;
  if (v >= r) return fmt::format("Timeout after {}s: audio span {:.2f}s is below {:.2f}s", limit, a, r);
  if (a >= r) return fmt::format("Timeout after {}s: video span {:.2f}s is below {:.2f}s", limit, v, r);
  return fmt::format("Timeout after {}s: video span {:.2f}s and audio span {:.2f}s are below {:.2f}s", limit, v, a, r);
}

}  // namespace marquelle
