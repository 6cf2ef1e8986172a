#include "LogCapture.h"

#include <memory>
#include <mutex>
#include <string>

#include "logging/SystemLog.h"

namespace {

std::mutex gMutex;
bool gActive = false;             // guarded by gMutex
std::vector<std::string> gLines;  // guarded by gMutex

// Stands in for the system log in this executable: the test sees every line, in the form syslog
// would get it ("[Category] line"), and nothing reaches the machine's log.
class RecordingSystemLog final : public marquelle::SystemLog {
 public:
  bool isEnabled(int /*priority*/) const noexcept override { return true; }
  void emit(int /*priority*/, const std::string& category, const char* line) noexcept override {
    try {
      std::string entry = "[" + category + "] " + line;
      std::lock_guard lock(gMutex);
      if (gActive) gLines.push_back(std::move(entry));
    } catch (...) {
      // Out of memory while recording a test's log line: the line is lost, the test goes on.
    }
  }
};

void installRecorder() {
  static const bool installed = [] {
    marquelle::SystemLog::setStandardForTesting(std::make_shared<RecordingSystemLog>());
    return true;
  }();
  (void)installed;
}

}  // namespace

namespace marquelle::testing {

LogCapture::LogCapture() {
  installRecorder();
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
  // System-log lines name the source file ("[SettingsManager.cpp:42]", "[SettingsManager+Password.cpp:7]"),
  // file-log lines the category ("[SettingsManager]"): both begin with the type's name.
  const std::string tag = "[" + std::string(category);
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
