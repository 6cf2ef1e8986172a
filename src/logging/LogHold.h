#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "logging/AppLogger.h"

namespace marquelle {

// Lines held back while it is not yet known whether they are worth keeping: those of a connection
// that has not proven itself, say, which thousands of idle sockets would otherwise write. Loggers
// made with AppLogger::holdingIn() put their lines here, each made (and stamped) when it was
// logged; release() writes them out in order and lets later lines through, discard() drops them
// and every later one (what the connection still says on its way out). At most `maxLines` are
// kept; release() then says how many more there were.
//
// Concurrency: one mutex; lines are written under it, so a line logged during release() follows
// the released ones.
class LogHold {
 public:
  static constexpr std::size_t kDefaultMaxLines = 48;

  explicit LogHold(std::size_t maxLines = kDefaultMaxLines) : maxLines_(maxLines) {}

  // Writes the held lines and stops holding. Later calls do nothing.
  void release();
  // Drops the held lines and every later one, unless the hold was released. Gives whether the
  // hold was still holding.
  bool discard();
  bool isHolding() const;

 private:
  friend class AppLogger;
  struct Line {
    AppLogger logger;
    AppLogger::Level level;
    std::string text;
    std::size_t prefixSize;
  };
  // Keeps (or drops) one formatted line; false once released (the caller writes it itself).
  bool keep(const AppLogger& logger, AppLogger::Level level, std::string& text, std::size_t prefixSize);

  const std::size_t maxLines_;
  mutable std::mutex mutex_;
  enum class State { holding, released, discarded };
  State state_ = State::holding;  // guarded by mutex_
  std::vector<Line> lines_;   // guarded by mutex_
  std::size_t overflow_ = 0;  // guarded by mutex_: lines beyond maxLines_
};

}  // namespace marquelle
