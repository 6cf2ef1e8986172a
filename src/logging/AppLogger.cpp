#include "logging/AppLogger.h"

#include <syslog.h>

#include <fmt/format.h>

#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "logging/LogHold.h"
#include "logging/SystemLog.h"

namespace marquelle {
namespace {

// The compiler gives each function's signature as one static string, so its reduced name can be
// remembered by address: a small per-thread table spares the scan on repeated calls.
std::string_view cachedFunctionName(const char* signature) noexcept {
  struct Slot {
    const char* signature = nullptr;
    std::string_view name;
  };
  constexpr std::size_t kSlots = 256;
  thread_local Slot table[kSlots];
  const auto address = reinterpret_cast<std::uintptr_t>(signature);
  Slot& slot = table[(address >> 4 ^ address >> 12) % kSlots];
  if (slot.signature != signature) {
    slot.name = logformat::functionName(signature);
    slot.signature = signature;
  }
  return slot.name;
}

}  // namespace

AppLogger::AppLogger(std::string category) : category_(std::move(category)) {}

AppLogger::AppLogger(std::string category, std::shared_ptr<SystemLog> systemLog,
                     std::shared_ptr<FileLogWriter> fileWriter)
    : category_(std::move(category)), systemLog_(std::move(systemLog)), fileWriter_(std::move(fileWriter)) {}

AppLogger AppLogger::forSourceFile(std::source_location where) {
  return AppLogger(std::string(logformat::fileStem(where.file_name())));
}

AppLogger AppLogger::holdingIn(std::shared_ptr<LogHold> hold) const {
  AppLogger copy = *this;
  copy.hold_ = std::move(hold);
  return copy;
}

std::string_view AppLogger::tag(Level level) noexcept {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
    case Level::fault: return "FAULT";
  }
  return "INFO";
}

int AppLogger::systemLogPriority(Level level) noexcept {
  switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::warning:
    case Level::error: return LOG_ERR;
    case Level::critical:
    case Level::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

void AppLogger::log(Level level, std::string_view message, const std::source_location& where) const noexcept {
  try {
    const auto now = std::chrono::system_clock::now();
    char stamp[logformat::kTimestampLength];
    logformat::formatTimestamp(now, stamp);
    const std::string_view file = logformat::lastPathComponent(where.file_name());
    const std::string_view function = cachedFunctionName(where.function_name());
    const fmt::format_int lineNumber(where.line());
    const std::string_view levelTag = tag(level);
    constexpr std::string_view kArrow = " \u2192 ";

    // One allocation per call: the file line is "[TAG] [category] " followed by the system-log
    // line, so the system log gets a pointer into the same buffer. The extra byte leaves room for
    // the line feed the writer appends.
    const std::size_t prefixSize = 1 + levelTag.size() + 3 + category_.size() + 2;
    std::string line;
    line.reserve(prefixSize + sizeof stamp + 2 + file.size() + 1 + lineNumber.size() + 2 + function.size() +
                 kArrow.size() + message.size() + 1);
    line.push_back('[');
    line.append(levelTag);
    line.append("] [");
    line.append(category_);
    line.append("] ");
    line.append(stamp, sizeof stamp);
    line.append(" [");
    line.append(file);
    line.push_back(':');
    line.append(lineNumber.data(), lineNumber.size());
    line.append("] ");
    line.append(function);
    line.append(kArrow);
    logformat::appendEscaped(line, message);

    if (hold_ && hold_->keep(*this, level, line, prefixSize)) return;
    writeLine(level, line, prefixSize);
  } catch (...) {
    // Logging never throws into its caller; an allocation failure here loses only this line.
  }
}

void AppLogger::writeLine(Level level, std::string& line, std::size_t prefixSize) const noexcept {
  SystemLog& systemLog = systemLog_ ? *systemLog_ : SystemLog::standard();
  const int priority = systemLogPriority(level);
  if (systemLog.isEnabled(priority)) {
    systemLog.emit(priority, category_, line.c_str() + prefixSize);
  }
  // Unconditionally: whether file logging is on is the writer's decision.
  (fileWriter_ ? *fileWriter_ : FileLogWriter::shared()).write(std::move(line));
}

}  // namespace marquelle
