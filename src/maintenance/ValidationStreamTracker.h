#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace marquelle {

// The judge of one play-through: keeps the smallest and largest video and audio timestamps,
// decides success once both spans reach the required span, and hands exactly one result
// (success, or the first failure reported through finish()) to the one waiter. Only the first
// decided result counts; nothing is recorded after it.
//
// A source shorter than the required span cannot reach it: when both streams have ended and
// each reached the length of what was played (within a second), the whole source has played
// through, and that is success too. A file the session announces without a sound track (its
// stream initialization names no sound codec) is judged on its pictures alone; a sound track that
// gives no sample is never taken for one, whatever the file's length: it fails at the time limit
// with "No audio samples received".
//
// Progress, for the wait on a verdict: a later timestamp of a stream whose span is still short of
// the required one, or the end of a stream. A stream that already spans enough, or plays on while
// the other gives nothing, is no progress towards a verdict.
//
// Concurrency: one mutex guards everything; any thread may record, finish or wait.
class ValidationStreamTracker {
 public:
  explicit ValidationStreamTracker(double requiredSpanSeconds = 10.0) : requiredSpanSeconds_(requiredSpanSeconds) {}

  void recordVideoTimestamp(double seconds);
  void recordAudioTimestamp(double seconds);
  // The length of what is played, as the session announced it (0 or less: unknown).
  void recordDuration(double seconds);
  // The session announced a file without a sound track.
  void recordNoSoundTrack();
  void videoEnded();
  void audioEnded();
  // A null error is success. Ignored once a result is decided.
  void finish(std::exception_ptr error);
  // Returns on success, rethrows the failure; blocks until a result is decided.
  void waitForResult();
  bool isFinished() const;
  // How many signs of progress towards a verdict were recorded.
  std::uint64_t progress() const;
  // The text of a play-through that did not succeed within `limitSeconds`.
  std::string timeoutMessage(double limitSeconds) const;

 private:
  void finishLocked(std::exception_ptr error);
  void checkSuccessLocked();

  const double requiredSpanSeconds_;
  mutable std::mutex mutex_;
  std::condition_variable decided_;
  std::optional<double> videoMin_, videoMax_, audioMin_, audioMax_;  // guarded by mutex_
  double durationSeconds_ = 0;                                      // guarded by mutex_
  bool videoEnded_ = false, audioEnded_ = false;                    // guarded by mutex_
  bool noSoundTrack_ = false;                                       // guarded by mutex_
  bool finished_ = false;                                           // guarded by mutex_
  std::uint64_t progress_ = 0;                                      // guarded by mutex_
  std::exception_ptr result_;                                       // guarded by mutex_
};

}  // namespace marquelle
