#pragma once

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace marquelle {

class UserDefaults;

// The optional on-disk log: one file "marquelle-yyyy-MM-dd.log" per local calendar day in the log
// folder, fed with every file line AppLogger makes while file logging is on. File logging switches
// itself off 86,400 seconds after it was switched on (the time is kept in the user defaults under
// "fileLoggingEnabledAt", so it counts across restarts). configure() prunes day files older than
// the day before yesterday.
//
// Concurrency: one worker thread (the serial queue "com.ostrel.Marquelle.fileLogWriter") owns
// every field marked "worker only" and does all file work. write() only queues the line and
// returns; configure, isEnabled, setEnabled, logDirectory and flush queue a job and wait for it,
// so they see the effect of every earlier write. Called from the worker itself they run inline.
// queueMutex_ guards queue_ and stopping_.
//
// Files are 0600 and the folder 0700; each line is appended with one write(2) on a descriptor
// opened O_APPEND, with no user-space buffer, so a crash loses no line that reached the worker.
// Every file-system failure is silent: a line that cannot be written is lost (the writer does not
// log about itself).
class FileLogWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using DefaultsProvider = std::function<std::shared_ptr<UserDefaults>()>;

  static constexpr const char* kEnabledKey = "fileLoggingEnabled";
  static constexpr const char* kEnabledAtKey = "fileLoggingEnabledAt";
  static constexpr std::chrono::seconds kEnabledPeriod{86400};
  // Seconds between 1970-01-01 and the reference date 2001-01-01 00:00:00 UTC in which
  // "fileLoggingEnabledAt" is stored.
  static constexpr double kReferenceDateOffset = 978307200.0;

  struct Options {
    // The store of the two settings; UserDefaults::standard() (looked up at each use) when empty.
    DefaultsProvider defaults;
    // The current time; the system clock when empty.
    Clock clock;
  };

  // Reads the stored on/off state and its start time.
  explicit FileLogWriter(Options options = {});
  // Writes every queued line, then stops the worker.
  ~FileLogWriter();
  FileLogWriter(const FileLogWriter&) = delete;
  FileLogWriter& operator=(const FileLogWriter&) = delete;

  // The one writer every AppLogger feeds, created on first use. It lives until the process ends;
  // lines still queued at a normal exit are written out first.
  static FileLogWriter& shared();

  // Points the writer at its folder (created 0700 with its parents), then deletes day files
  // older than the day before yesterday. Lines written before the first configure are dropped.
  void configure(const std::filesystem::path& directory);
  // Whether file logging is on; switches it off when more than 86,400 s have passed.
  bool isEnabled();
  // Switches file logging on (restarting the 86,400 s period) or off, and stores the choice.
  void setEnabled(bool enabled);
  std::optional<std::filesystem::path> logDirectory();
  // Queues one line (without its line feed). Returns at once; never throws.
  void write(std::string line) noexcept;
  // Waits until every line queued before this call has been written.
  void flush();

  // The file of `day` ("yyyy-MM-dd") in `directory`.
  static std::filesystem::path dayFile(const std::filesystem::path& directory, std::string_view day);

 private:
  using Job = std::function<void()>;
  using Task = std::variant<std::string, Job>;

  template <typename F>
  auto runSync(F&& work) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if (std::this_thread::get_id() == workerId_.load(std::memory_order_acquire)) {
      return work();
    }
    std::packaged_task<Result()> task(std::forward<F>(work));
    auto future = task.get_future();
    enqueue(Task(Job([&task] { task(); })));
    return future.get();
  }

  void loadStoredState();
  void enqueue(Task task);
  void run();
  void writeLine(std::string& line);
  bool expireIfDue(std::chrono::system_clock::time_point now);
  void prune(std::chrono::system_clock::time_point now);
  void persistEnabled(bool enabled, std::optional<std::chrono::system_clock::time_point> at);
  void updateAccepting();
  std::chrono::system_clock::time_point now() const;
  std::shared_ptr<UserDefaults> defaults() const;

  Options options_;

  // Worker only.
  std::optional<std::filesystem::path> directory_;
  int currentFd_ = -1;
  std::optional<std::string> currentDateString_;
  bool isConfigured_ = false;
  bool isEnabled_ = false;
  std::optional<std::chrono::system_clock::time_point> enabledAt_;

  // Set by the worker: false while lines would only be dropped (not configured or switched off),
  // so write() can drop them without a trip through the queue.
  std::atomic<bool> accepting_{false};

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::vector<Task> queue_;  // guarded by queueMutex_
  bool stopping_ = false;    // guarded by queueMutex_
  std::thread worker_;
  std::atomic<std::thread::id> workerId_{};  // set by the worker before its first job
};

}  // namespace marquelle
