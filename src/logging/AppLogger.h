#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace marquelle {

// The per-type logger every service owns:
//
//   class SQLiteDataStore {
//     AppLogger logger_{"SQLiteDataStore"};
//     ...
//     logger_.info(fmt::format("Opened database at {}", path));
//
// Each call stamps the message with the time and the caller's file, line and function, writes it
// to the system log, and hands the same line tagged with level and category to the file log
// writer. Copies share their state; every member is safe from any thread and never throws.
class AppLogger {
 public:
  enum class Level { debug, info, notice, warning, error, critical, fault };

  explicit AppLogger(std::string category);
  // The category is the caller's source file name without its extension.
  static AppLogger forSourceFile(std::source_location where = std::source_location::current());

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

 private:
  std::string category_;
};

}  // namespace marquelle
