/*
 * Judges whether a wait is still progressing, from a counter sampled at each look and a
 * replaceable clock. Once a verdict other than going is reached, nothing changes it.
 */
#include "media/ProgressWait.h"

#include <fmt/format.h>

namespace marquelle {

// A stall of 10 s gives a ceiling of 60 s.
ProgressLimits ProgressLimits::hangAfter(std::chrono::milliseconds stall, Clock clock) {
  return {stall, stall * kCeilingStalls, std::move(clock)};
}

std::string secondsText(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

ProgressWait::ProgressWait(ProgressLimits limits, Progress progress)
    : limits_(std::move(limits)), progress_(std::move(progress)) {
  began_ = now();
  lastProgress_ = began_;
  // What happened before the wait is not its progress.
  lastCount_ = progress_ ? progress_() : 0;
}

std::chrono::steady_clock::time_point ProgressWait::now() const {
  return limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
}

void ProgressWait::progressed() {
  if (!ended()) lastProgress_ = now();
}

ProgressWait::Verdict ProgressWait::look() {
  if (ended()) return verdict_;
  const auto at = now();
  const std::uint64_t count = progress_ ? progress_() : 0;
  // Any difference counts as progress, a lower count too.
  if (count != lastCount_) lastProgress_ = at;
  lastCount_ = count;
  // The stall is tested first. With limits of 10 s and 60 s, a look at 60 s after last progress at
  // 50 s says stalled; with progress at 55 s it says overCeiling.
  if (at - lastProgress_ >= limits_.stall) {
    verdict_ = Verdict::stalled;
  } else if (at - began_ >= limits_.ceiling) {
    verdict_ = Verdict::overCeiling;
  }
  return verdict_;
}

std::string ProgressWait::reason() const {
  switch (verdict_) {
    case Verdict::going: return {};
    case Verdict::stalled: return "no progress for " + secondsText(limits_.stall);
    case Verdict::overCeiling: return "not done after " + secondsText(limits_.ceiling) + " although still progressing";
  }
  return {};
}

double ProgressWait::elapsedSeconds() const { return std::chrono::duration<double>(now() - began_).count(); }

}  // namespace marquelle
