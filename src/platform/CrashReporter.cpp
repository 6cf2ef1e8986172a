#include "platform/CrashReporter.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/AppPaths.h"

namespace marquelle {

namespace fs = std::filesystem;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr const char* kNewSuffix = ".new";
constexpr const char* kReportSuffix = ".report";
constexpr const char* kRunningMark = "running";
constexpr const char* kReserveSuffix = ".reserve";
// Room taken for the crash report at start-up, so a disk that fills up later cannot leave the
// report empty: far more than a report of 64 frames needs.
constexpr off_t kReservedBytes = 64 * 1024;

// Prepared by start(), read by the signal handler: nothing there allocates or locks.
char gReportPath[4096];
char gReservedPath[4096];
int gReservedFd = -1;  // the reserved report file, or -1 when no room could be taken
char gRelease[128];
volatile std::sig_atomic_t gHandling = 0;
char gAlternateStack[64 * 1024];

struct State {
  std::mutex mutex;
  fs::path folder;
  std::thread sender;
  bool started = false;
};

State& state() {
  static State instance;
  return instance;
}

void writeText(int fd, const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    const ssize_t written = ::write(fd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Digits of a non-negative number, without allocating.
void writeNumber(int fd, long long value) {
  char digits[24];
  int position = static_cast<int>(sizeof(digits)) - 1;
  digits[position] = '\0';
  const bool negative = value < 0;
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[--position] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0 && position > 1);
  if (negative) digits[--position] = '-';
  writeText(fd, digits + position);
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void writeCrashReport(int fd, int signal) {
  writeText(fd, "kind: crash\nsignal: ");
  writeNumber(fd, signal);
  writeText(fd, " (");
  writeText(fd, signalName(signal));
  writeText(fd, ")\nrelease: ");
  writeText(fd, gRelease);
  writeText(fd, "\ntime: ");
  writeNumber(fd, static_cast<long long>(::time(nullptr)));
  writeText(fd, "\nbacktrace:\n");
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
}

// Writes the report into the room taken at start-up, or else into a new file, and gives it its
// report name. Whatever could not be written leaves no file: an empty report tells nothing and
// would announce a crash it does not describe.
void recordCrash(int signal) {
  const bool reserved = gReservedFd >= 0;
  const char* path = reserved ? gReservedPath : gReportPath;
  const int fd = reserved ? gReservedFd : ::open(gReportPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeCrashReport(fd, signal);
  const off_t written = ::lseek(fd, 0, SEEK_CUR);
  if (reserved) ::ftruncate(fd, written > 0 ? written : 0);  // the reserved room beyond the report goes
  ::fsync(fd);
  ::close(fd);
  if (written <= 0) {
    ::unlink(path);
  } else if (reserved) {
    ::rename(gReservedPath, gReportPath);
  }
}

void onFatalSignal(int signal) {
  if (gHandling == 0) {
    gHandling = 1;
    recordCrash(signal);
  }
  // End the process as the signal would have.
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

void installHandlers() {
  stack_t alternate{};
  alternate.ss_sp = gAlternateStack;
  alternate.ss_size = sizeof(gAlternateStack);
  ::sigaltstack(&alternate, nullptr);
  // backtrace() loads its unwinder on first use; do that now, outside any handler.
  void* warmUp[1];
  ::backtrace(warmUp, 1);
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
}

void copyInto(char* target, std::size_t capacity, const std::string& text) {
  const std::size_t length = std::min(capacity - 1, text.size());
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

bool hasSuffix(const fs::path& file, const char* suffix) {
  const std::string name = file.filename().string();
  const std::size_t length = std::strlen(suffix);
  return name.size() > length && name.compare(name.size() - length, length, suffix) == 0;
}

std::vector<fs::path> filesWithSuffix(const fs::path& folder, const char* suffix) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && hasSuffix(it->path(), suffix)) files.push_back(it->path());
  }
  // Names start with the time, so their order is the order of the runs.
  std::sort(files.begin(), files.end());
  return files;
}

std::string uniqueName(const char* kind, const char* suffix) {
  return std::to_string(static_cast<long long>(::time(nullptr))) + "-" + kind + "-" + std::to_string(::getpid()) +
         suffix;
}

// False, leaving no file, when the text could not be written whole (a full disk).
bool writePrivateFile(const fs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  writeText(fd, text.c_str());
  const bool whole = ::lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(text.size());
  if (::close(fd) != 0 || !whole) {
    ::unlink(file.c_str());
    return false;
  }
  return true;
}

// Takes the room for this run's crash report (see kReservedBytes); without room the handler
// tries to write a new file at the crash.
void reserveReportRoom(const fs::path& folder) {
  const fs::path file = folder / uniqueName("crash", kReserveSuffix);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::posix_fallocate(fd, 0, kReservedBytes) != 0) {
    ::close(fd);
    ::unlink(file.c_str());
    return;
  }
  copyInto(gReservedPath, sizeof(gReservedPath), file.string());
  gReservedFd = fd;
}

// Removes the reports that hold nothing (left by a crash on a full disk before reports had room
// of their own) and the rooms of runs that ended without a crash.
void removeEmptyLeftovers(const fs::path& folder) {
  std::error_code ignored;
  for (const char* suffix : {kNewSuffix, kReportSuffix}) {
    for (const fs::path& file : filesWithSuffix(folder, suffix)) {
      if (fs::file_size(file, ignored) == 0 && !ignored) fs::remove(file, ignored);
    }
  }
  for (const fs::path& room : filesWithSuffix(folder, kReserveSuffix)) fs::remove(room, ignored);
}

std::string readReport(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  text.resize(CrashReporter::kMaximumReportBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

void pruneReports(const fs::path& folder) {
  std::vector<fs::path> reports = filesWithSuffix(folder, kReportSuffix);
  std::error_code ignored;
  while (reports.size() > CrashReporter::kMaximumReports) {
    fs::remove(reports.front(), ignored);
    reports.erase(reports.begin());
  }
}

}  // namespace

fs::path CrashReporter::defaultReportFolder() { return AppPaths::cachesDirectory() / "CrashReports"; }

std::vector<fs::path> CrashReporter::pendingReports(const fs::path& folder) {
  return filesWithSuffix(folder, kReportSuffix);
}

CrashReporter::StartResult CrashReporter::start(Options options) {
  State& shared = state();
  std::lock_guard lock(shared.mutex);
  StartResult result;
  if (shared.started) return result;
  shared.started = true;
  if (options.reportFolder.empty()) options.reportFolder = defaultReportFolder();
  if (!options.send) options.send = postWithCurl;
  shared.folder = options.reportFolder;
  try {
    AppPaths::ensureDirectory(options.reportFolder);
  } catch (const std::exception& e) {
    if (options.debug) std::fprintf(stderr, "Crash reporter: no report folder: %s\n", e.what());
  }

  removeEmptyLeftovers(options.reportFolder);
  // The reports the previous run wrote as it crashed become pending reports.
  std::error_code ignored;
  for (const fs::path& fresh : filesWithSuffix(options.reportFolder, kNewSuffix)) {
    fs::path pending = fresh;
    pending.replace_extension(kReportSuffix);
    fs::rename(fresh, pending, ignored);
    result.crashedLastRun = true;
  }
  const fs::path runningMark = options.reportFolder / kRunningMark;
  const bool markLeft = fs::exists(runningMark, ignored);
  if (markLeft && !result.crashedLastRun && options.watchdogTerminationTracking) {
    // Neither a clean stop nor a crash: the process was killed from outside.
    result.terminatedAbnormally = true;
    writePrivateFile(options.reportFolder / uniqueName("termination", kReportSuffix),
                     "kind: abnormal termination\nrelease: " + options.release +
                         "\ndetail: the previous run ended without shutting down (killed, or out of memory)\n");
  }
  writePrivateFile(runningMark, std::to_string(::getpid()) + "\n");
  pruneReports(options.reportFolder);

  copyInto(gRelease, sizeof(gRelease), options.release);
  copyInto(gReportPath, sizeof(gReportPath), (options.reportFolder / uniqueName("crash", kNewSuffix)).string());
  reserveReportRoom(options.reportFolder);
  installHandlers();

  if (result.crashedLastRun) {
    std::printf("Sending crash report!\n");
    std::fflush(stdout);
    if (options.onCrashedLastRun) options.onCrashedLastRun();
  }

  std::vector<fs::path> pending = pendingReports(options.reportFolder);
  result.pendingReports = pending.size();
  if (!pending.empty() && !options.endpoint.empty()) {
    shared.sender = std::thread([pending = std::move(pending), endpoint = options.endpoint, send = options.send,
                                 debug = options.debug] {
      for (const fs::path& report : pending) {
        bool sent = false;
        try {
          sent = send(endpoint, readReport(report));
        } catch (const std::exception&) {
          sent = false;
        }
        std::error_code removeError;
        if (sent) fs::remove(report, removeError);
        if (debug) std::fprintf(stderr, "Crash reporter: %s %s\n", sent ? "sent" : "kept", report.c_str());
      }
    });
  } else if (!pending.empty() && options.debug) {
    std::fprintf(stderr, "Crash reporter: no endpoint set; %zu report(s) kept\n", pending.size());
  }
  return result;
}

void CrashReporter::stop() {
  State& shared = state();
  std::lock_guard lock(shared.mutex);
  if (shared.sender.joinable()) shared.sender.join();
  if (!shared.folder.empty()) {
    std::error_code ignored;
    fs::remove(shared.folder / kRunningMark, ignored);
  }
  // A clean end: the room kept for a crash report is given back. The handlers stay installed
  // and write a report of their own should the process still crash.
  if (gReservedFd >= 0) {
    const int fd = gReservedFd;
    gReservedFd = -1;
    ::close(fd);
    ::unlink(gReservedPath);
  }
}

}  // namespace marquelle
