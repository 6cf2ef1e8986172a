#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace marquelle {

class FileLogWriter;
class LogHold;
class SystemLog;

// The per-type logger every service owns:
//
//   class SQLiteDataStore {
//     AppLogger logger_{"SQLiteDataStore"};
//     ...
//     logger_.info(fmt::format("Opened database at {}", path));
//
// Each call builds one line at once,
//
//   2025-03-10 14:02:03.123456+0100 [SQLiteDataStore.cpp:42] SQLiteDataStore::open → Opened ...
//
// (local time with microseconds and the numeric zone offset, always ASCII digits; the source file
// name with its extension and the line; the function's qualified name without return type,
// parameters or the "marquelle::" namespace; a lambda reports its enclosing function), sends it to
// the system log (syslog(3) at the level's priority, after the category in brackets) and hands
//
//   [INFO] [SQLiteDataStore] <the same line>
//
// to the file log writer, which appends it to the day's file when file logging is on. Control
// characters in the message are escaped (\n, \t, \u{001B}, ...) and invalid UTF-8 is replaced,
// so a message is always exactly one physical line and client text cannot forge another.
//
// Concurrency: an AppLogger is immutable after construction; every member is safe from any
// thread at once and never throws. Copies are cheap and independent.
class AppLogger {
 public:
  enum class Level { debug, info, notice, warning, error, critical, fault };

  // The product's subsystem: the system log's identifier.
  static constexpr std::string_view kSubsystem = "com.ostrel.Marquelle";

  explicit AppLogger(std::string category);
  // A logger with its own outputs (tests): a null output means the process-wide one.
  AppLogger(std::string category, std::shared_ptr<SystemLog> systemLog, std::shared_ptr<FileLogWriter> fileWriter);
  // The category is the caller's source file name without its extension.
  static AppLogger forSourceFile(std::source_location where = std::source_location::current());
  // A copy whose lines go to `hold` (see LogHold) until it is released; null: written at once.
  AppLogger holdingIn(std::shared_ptr<LogHold> hold) const;

  const std::string& category() const { return category_; }

  void debug(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(Level::debug, message, where);
  }
  void info(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(Level::info, message, where);
  }
  void notice(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(Level::notice, message, where);
  }
  void warning(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(Level::warning, message, where);
  }
  void error(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(Level::error, message, where);
  }
  void critical(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(Level::critical, message, where);
  }
  void fault(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(Level::fault, message, where);
  }

  void log(Level level, std::string_view message, const std::source_location& where) const noexcept;

  // The tag of the file line ("DEBUG" ... "FAULT").
  static std::string_view tag(Level level) noexcept;
  // The syslog priority: warning shares LOG_ERR with error, critical shares LOG_CRIT with fault.
  static int systemLogPriority(Level level) noexcept;

 private:
  friend class LogHold;
  // Writes one formatted line, `prefixSize` bytes of it being the file line's "[TAG] [category] ".
  void writeLine(Level level, std::string& line, std::size_t prefixSize) const noexcept;

  std::string category_;
  std::shared_ptr<SystemLog> systemLog_;
  std::shared_ptr<FileLogWriter> fileWriter_;
  std::shared_ptr<LogHold> hold_;
};

}  // namespace marquelle
