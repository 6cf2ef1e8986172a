#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace marquelle {

// The bounds of a wait on work that shows its progress (a pipeline prerolling, a probe reading a
// file, an encoder writing its first segment). On a busy machine such work is late, not hung: the
// wait ends as a hang only once nothing has progressed for `stall`, and in any case after
// `ceiling`, so work that trickles for ever cannot hold its place for ever either.
struct ProgressLimits {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::chrono::milliseconds stall{0};
  std::chrono::milliseconds ceiling{0};
  // The clock both are measured on; the steady clock when empty (tests move one by hand).
  Clock clock;

  // The server's ceilings are this many stall limits.
  static constexpr int kCeilingStalls = 6;
  // A hang after `stall` without progress; at most kCeilingStalls times that in all.
  static ProgressLimits hangAfter(std::chrono::milliseconds stall, Clock clock = {});
};

// The judge of one wait. It reads a count of the signs of progress (buffers, bytes, samples) each
// time the waiting thread asks it, between the slices of its wait: a count that moved since the
// last look is progress. The wait's time, and the count it starts from, are taken when the judge
// is made.
//
// Concurrency: owned and used by the waiting thread only; the count may be read from any thread.
class ProgressWait {
 public:
  enum class Verdict {
    going,        // progress within the stall limit, and the ceiling not reached
    stalled,      // nothing progressed for the stall limit: a hang
    overCeiling,  // still progressing, but the whole wait reached its ceiling
  };
  using Progress = std::function<std::uint64_t()>;

  ProgressWait(ProgressLimits limits, Progress progress);

  // The verdict now. Once the wait has ended, the verdict stays.
  Verdict look();
  // A sign of progress the waiter saw itself (a state change).
  void progressed();
  Verdict verdict() const { return verdict_; }
  bool ended() const { return verdict_ != Verdict::going; }
  // Why the wait ended, for logs and failure texts: "no progress for 10 s", "not done after 60 s
  // although still progressing"; empty while it goes on.
  std::string reason() const;
  // Seconds since the wait began, on its clock.
  double elapsedSeconds() const;
  const ProgressLimits& limits() const { return limits_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  ProgressLimits limits_;
  Progress progress_;
  std::chrono::steady_clock::time_point began_;
  std::chrono::steady_clock::time_point lastProgress_;
  std::uint64_t lastCount_ = 0;
  Verdict verdict_ = Verdict::going;
};

// A duration as the texts above write it: "10 s", "0.25 s".
std::string secondsText(std::chrono::milliseconds duration);

}  // namespace marquelle
