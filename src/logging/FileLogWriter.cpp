#include "logging/FileLogWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logging/LogFormat.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"

namespace marquelle {
namespace {

constexpr std::string_view kPrefix = "marquelle-";
constexpr std::string_view kSuffix = ".log";

// The day part of a day file's name, or nullopt for any other name.
std::optional<std::string_view> dayOfFileName(std::string_view name) {
  if (name.size() < kPrefix.size() + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
}

// Creates the folder (0700, with its parents) and narrows an existing one of ours to 0700: it
// holds log lines that can carry user data.
void prepareFolder(const std::filesystem::path& folder) {
  try {
    AppPaths::ensureDirectory(folder);
  } catch (const std::exception&) {
    return;  // silent by design: every later write is dropped
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 0777) != 0700) {
    ::chmod(folder.c_str(), 0700);
  }
}

}  // namespace

FileLogWriter::FileLogWriter(Options options) : options_(std::move(options)) {
  // The stored state is read as the worker's first job, not here: the settings store may itself
  // log while it loads, and a logger reaching shared() while shared() is being constructed would
  // deadlock. Jobs run in order, so every later call sees the loaded state.
  queue_.push_back(Task(Job([this] { loadStoredState(); })));
  worker_ = std::thread([this] { run(); });
}

void FileLogWriter::loadStoredState() {
  try {
    if (const auto store = defaults()) {
      isEnabled_ = store->boolForKey(kEnabledKey);
      const double since = store->doubleForKey(kEnabledAtKey);
      if (since > 0) {
        enabledAt_ = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(since + kReferenceDateOffset)));
      }
    }
  } catch (const std::exception&) {
    // No readable settings: file logging stays off.
  }
  updateAccepting();
}

FileLogWriter::~FileLogWriter() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_one();
  if (worker_.joinable()) {
    worker_.join();
  }
  if (currentFd_ >= 0) {
    ::close(currentFd_);
  }
}

FileLogWriter& FileLogWriter::shared() {
  // Never destroyed, so a logger used during the process's exit still finds it; the guard below
  // writes out what is queued when static objects are destroyed at a normal exit.
  static FileLogWriter* instance = new FileLogWriter();
  struct DrainAtExit {
    ~DrainAtExit() {
      try {
        instance->flush();
      } catch (...) {
        // Nothing can be reported while the process exits.
      }
    }
  };
  static DrainAtExit drain;
  return *instance;
}

std::filesystem::path FileLogWriter::dayFile(const std::filesystem::path& directory, std::string_view day) {
  std::string name;
  name.reserve(kPrefix.size() + day.size() + kSuffix.size());
  name.append(kPrefix).append(day).append(kSuffix);
  return directory / name;
}

std::chrono::system_clock::time_point FileLogWriter::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

std::shared_ptr<UserDefaults> FileLogWriter::defaults() const {
  return options_.defaults ? options_.defaults() : UserDefaults::standard();
}

void FileLogWriter::configure(const std::filesystem::path& directory) {
  runSync([this, directory] {
    directory_ = directory;
    isConfigured_ = true;
    prepareFolder(directory);
    prune(now());
    updateAccepting();
  });
}

bool FileLogWriter::isEnabled() {
  return runSync([this] {
    if (!isEnabled_) return false;
    return !expireIfDue(now());
  });
}

void FileLogWriter::setEnabled(bool enabled) {
  runSync([this, enabled] {
    isEnabled_ = enabled;
    enabledAt_ = enabled ? std::optional(now()) : std::nullopt;
    persistEnabled(enabled, enabledAt_);
    updateAccepting();
  });
}

std::optional<std::filesystem::path> FileLogWriter::logDirectory() {
  return runSync([this] { return directory_; });
}

void FileLogWriter::flush() {
  runSync([] {});
}

void FileLogWriter::write(std::string line) noexcept {
  if (!accepting_.load(std::memory_order_relaxed)) {
    return;
  }
  try {
    enqueue(Task(std::move(line)));
  } catch (...) {
    // Out of memory: the line is lost, as any line the writer cannot write.
  }
}

void FileLogWriter::enqueue(Task task) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(queueMutex_);
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(task));
  }
  // The worker sleeps only on an empty queue, so only the first task needs to wake it.
  if (wasEmpty) {
    queueChanged_.notify_one();
  }
}

void FileLogWriter::run() {
  workerId_.store(std::this_thread::get_id(), std::memory_order_release);
  ::pthread_setname_np(::pthread_self(), "fileLogWriter");
  std::vector<Task> batch;
  while (true) {
    {
      std::unique_lock lock(queueMutex_);
      queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;  // stopping, and everything queued has been handled
      }
      batch.swap(queue_);
    }
    for (Task& task : batch) {
      if (auto* line = std::get_if<std::string>(&task)) {
        writeLine(*line);
      } else {
        std::get<Job>(task)();
      }
    }
    batch.clear();
  }
}

void FileLogWriter::updateAccepting() { accepting_.store(isConfigured_ && isEnabled_, std::memory_order_relaxed); }

bool FileLogWriter::expireIfDue(std::chrono::system_clock::time_point at) {
  if (!enabledAt_ || at - *enabledAt_ <= kEnabledPeriod) {
    return false;
  }
  isEnabled_ = false;
  enabledAt_.reset();
  persistEnabled(false, std::nullopt);
  updateAccepting();
  return true;
}

void FileLogWriter::persistEnabled(bool enabled, std::optional<std::chrono::system_clock::time_point> at) {
  try {
    const auto store = defaults();
    if (!store) return;
    store->set(kEnabledKey, enabled);
    if (at) {
      const double seconds = std::chrono::duration<double>(at->time_since_epoch()).count() - kReferenceDateOffset;
      store->set(kEnabledAtKey, seconds);
    } else {
      store->remove(kEnabledAtKey);
    }
  } catch (const std::exception&) {
    // The settings file could not be written; the switch still holds for this run.
  }
}

void FileLogWriter::prune(std::chrono::system_clock::time_point at) {
  if (!directory_) return;
  const std::string cutoff = logformat::dayStringDaysBefore(at, 2);
  DIR* folder = ::opendir(directory_->c_str());
  if (folder == nullptr) return;
  const int folderFd = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    const auto day = dayOfFileName(name);
    // Only the date in the name counts, never the file's modification time.
    if (day && *day < cutoff) {
      ::unlinkat(folderFd, entry->d_name, 0);
    }
  }
  ::closedir(folder);
}

void FileLogWriter::writeLine(std::string& line) {
  if (!isConfigured_ || !isEnabled_ || !directory_) return;
  const auto at = now();
  if (expireIfDue(at)) return;

  // The day of the moment the worker writes, not of the log call: a line queued at 23:59:59.9
  // and written after midnight goes to the new day's file.
  std::string day = logformat::dayString(at);
  if (!currentDateString_ || *currentDateString_ != day) {
    if (currentFd_ >= 0) {
      ::close(currentFd_);
      currentFd_ = -1;
    }
    currentDateString_ = std::move(day);
  }
  if (currentFd_ < 0) {
    const auto file = dayFile(*directory_, *currentDateString_);
    // O_NOFOLLOW: a link planted in the folder must not redirect the log elsewhere.
    currentFd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (currentFd_ < 0) return;  // the next line tries again
    ::fchmod(currentFd_, 0600);  // a file left by an older version may be wider
  }
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(currentFd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // disk full or file gone: the line is lost
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace marquelle
