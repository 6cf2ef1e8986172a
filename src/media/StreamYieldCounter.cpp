/*
 * Tallies the fate of each item offered to a stream and builds a log line at set counts, leaving
 * the writing of it to the caller. Each outcome has its own total and interval, but a line quotes
 * all three totals.
 */
#include "media/StreamYieldCounter.h"

#include <fmt/format.h>

#include <algorithm>

namespace marquelle {

StreamYieldCounter::StreamYieldCounter(std::string kind, std::string items)
    : kind_(std::move(kind)), items_(std::move(items)) {}

std::optional<StreamYieldCounter::Line> StreamYieldCounter::record(const YieldResult& result, double pts) {
  switch (result.outcome) {
    case YieldOutcome::enqueued:
      enqueued_ += 1;
      // The peak covers the counter's whole life and is not reset after a line; dropped and
      // terminated results leave it alone.
      maxDepth_ = std::max(maxDepth_, result.remaining);
      // The test for 1 is needed because 1 % 500 is 1, not 0. Lines are therefore due at 1, 500,
      // 1000 and so on.
      if (enqueued_ == 1 || enqueued_ % 500 == 0) {
        return Line{AppLogger::Level::debug,
                    fmt::format("{} stream enqueue metrics: enqueued={}, dropped={}, terminated={}, maxDepth={}, "
                                "remaining={}",
                                kind_, enqueued_, dropped_, terminated_, maxDepth_, result.remaining)};
      }
      break;
    case YieldOutcome::dropped:
      dropped_ += 1;
      if (dropped_ == 1 || dropped_ % 25 == 0) {
        return Line{AppLogger::Level::warning,
                    fmt::format("{} stream continuation dropped {}(s): dropped={}, enqueued={}, terminated={}, "
                                "pts={:.3f}s",
                                kind_, items_, dropped_, enqueued_, terminated_, pts)};
      }
      break;
    case YieldOutcome::terminated:
      terminated_ += 1;
      if (terminated_ == 1 || terminated_ % 10 == 0) {
        return Line{AppLogger::Level::warning,
                    fmt::format("{} stream continuation terminated while yielding: terminated={}, enqueued={}, "
                                "dropped={}",
                                kind_, terminated_, enqueued_, dropped_)};
      }
      break;
  }
  return std::nullopt;
}

}  // namespace marquelle
