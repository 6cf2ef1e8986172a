#include "LogCapture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gMutex;
bool gActive = false;             // guarded by gMutex
std::vector<std::string> gLines;  // guarded by gMutex

void record(const char* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size < 0) {
    return;
  }
  std::string line(static_cast<std::size_t>(size) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, arguments);
  line.resize(static_cast<std::size_t>(size));
  std::lock_guard lock(gMutex);
  if (gActive) {
    gLines.push_back(std::move(line));
  }
}

}  // namespace

// The loggers write through syslog(3). This executable defines the symbol itself, so the linker
// binds the loggers' calls here: the test sees every line and nothing reaches the system log.
extern "C" void syslog(int /*priority*/, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  record(format, arguments);
  va_end(arguments);
}

extern "C" void __syslog_chk(int /*priority*/, int /*flag*/, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  record(format, arguments);
  va_end(arguments);
}

namespace marquelle::testing {

LogCapture::LogCapture() {
  std::lock_guard lock(gMutex);
  gLines.clear();
  gActive = true;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(gMutex);
  gActive = false;
  gLines.clear();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(gMutex);
  return gLines;
}

std::vector<std::string> LogCapture::matching(std::string_view text) const {
  std::vector<std::string> found;
  for (auto& line : lines()) {
    if (line.find(text) != std::string::npos) {
      found.push_back(std::move(line));
    }
  }
  return found;
}

std::vector<std::string> LogCapture::fromCategory(std::string_view category) const {
  const std::string tag = "[" + std::string(category) + "]";
  std::vector<std::string> found;
  for (auto& line : lines()) {
    if (line.find(tag) != std::string::npos) {
      found.push_back(std::move(line));
    }
  }
  return found;
}

void LogCapture::clear() {
  std::lock_guard lock(gMutex);
  gLines.clear();
}

}  // namespace marquelle::testing
