#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "logging/AppLogger.h"
#include "media/BoundedStream.h"

namespace marquelle {

// Counts what became of the items a pull loop handed to its stream (enqueued, dropped because the
// consumer fell behind, or refused because the stream had ended) and says when a line about it is
// due: the first of each outcome and then every so many, so a long session logs a handful of lines
// rather than one per item. Every pull loop (video frames, audio chunks) uses one.
//
// Not thread-safe: one pull loop owns it.
class StreamYieldCounter {
 public:
  struct Line {
    AppLogger::Level level;
    std::string text;
  };

  // `kind` names the stream in the lines ("Video", "Audio"), `items` its items ("frame", "sample").
  StreamYieldCounter(std::string kind, std::string items);

  std::optional<Line> record(const YieldResult& result, double pts);

  std::uint64_t enqueued() const { return enqueued_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t terminated() const { return terminated_; }

 private:
  const std::string kind_;
  const std::string items_;
  std::uint64_t enqueued_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t terminated_ = 0;
  std::size_t maxDepth_ = 0;
};

}  // namespace marquelle
