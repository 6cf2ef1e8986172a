#include "logging/AppLogger.h"

#include <syslog.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace marquelle {
namespace {

int syslogPriority(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return LOG_DEBUG;
    case AppLogger::Level::info: return LOG_INFO;
    case AppLogger::Level::notice: return LOG_NOTICE;
    case AppLogger::Level::warning:
    case AppLogger::Level::error: return LOG_ERR;
    case AppLogger::Level::critical:
    case AppLogger::Level::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

std::string_view lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

AppLogger::AppLogger(std::string category) : category_(std::move(category)) {}

AppLogger AppLogger::forSourceFile(std::source_location where) {
  std::string_view name = lastComponent(where.file_name());
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  return AppLogger(std::string(name));
}

void AppLogger::log(Level level, std::string_view message, const std::source_location& where) const noexcept {
  try {
    std::string line = std::string(lastComponent(where.file_name())) + ":" + std::to_string(where.line()) + "] " +
                       where.function_name() + " \u2192 " + std::string(message);
    ::syslog(syslogPriority(level), "[%s] %s", category_.c_str(), line.c_str());
  } catch (...) {
    // Logging never throws into its caller; an allocation failure here loses only this line.
  }
}

}  // namespace marquelle
