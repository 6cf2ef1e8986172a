/*
 * Buffers log lines until their fate is decided. The state leaves `holding` once, to released or
 * discarded, and the mutex covers both that change and the writing.
 */
#include "logging/LogHold.h"

#include <fmt/format.h>

namespace marquelle {

bool LogHold::keep(const AppLogger& logger, AppLogger::Level level, std::string& text, std::size_t prefixSize) {
  std::lock_guard lock(mutex_);
  if (state_ == State::released) return false;
  // True means the line is dealt with, here by dropping it.
  if (state_ == State::discarded) return true;
  if (lines_.size() >= maxLines_) {
    ++overflow_;
    return true;
  }
  AppLogger writer = logger;
  writer.hold_.reset();  // the held line must not keep its hold alive
  lines_.push_back(Line{std::move(writer), level, std::move(text), prefixSize});
  return true;
}

void LogHold::release() {
  std::lock_guard lock(mutex_);
  if (state_ != State::holding) return;
  state_ = State::released;
  for (Line& line : lines_) line.logger.writeLine(line.level, line.text, line.prefixSize);
  // With 48 places, 50 lines leave an overflow of 2. The note needs a stored logger, so a limit of
  // 0 writes none.
  if (overflow_ > 0 && !lines_.empty()) {
    lines_.back().logger.info(fmt::format("{} more lines of this connection were held and not kept", overflow_));
  }
  lines_.clear();
  lines_.shrink_to_fit();
}

bool LogHold::discard() {
  std::lock_guard lock(mutex_);
  if (state_ != State::holding) return false;
  state_ = State::discarded;
  lines_.clear();
  lines_.shrink_to_fit();
  return true;
}

bool LogHold::isHolding() const {
  std::lock_guard lock(mutex_);
  return state_ == State::holding;
}

}  // namespace marquelle
