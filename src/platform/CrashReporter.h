#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace marquelle {

// Crash reports. start() installs handlers for the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT); the handler writes a short report (signal, release, time, raw backtrace) into the
// report folder with async-signal-safe calls only, then lets the signal end the process as it
// would have. At the next start the reports of that run are noticed: "Sending crash report!" goes
// to standard output, the onCrashedLastRun handler runs, and every waiting report is posted to the
// endpoint; without an endpoint (the default) reports are kept, not sent. Watchdog-termination
// tracking notices a run that ended without either a clean stop() or a crash (killed, out of
// memory) and keeps a report of that too.
//
// Reports are 0600 in a 0700 folder; at most kMaximumReports are kept (the oldest go first) and a
// report is at most kMaximumReportBytes when posted. A full disk leaves a whole report or none:
// start() takes the room for this run's report (a file it allocates and keeps open), so a disk
// that fills up later still gets the report; what cannot be written at all leaves no file.
//
// Concurrency: start() and stop() from the main thread, once each per process; reports are sent on
// a thread of its own, which stop() waits for.
class CrashReporter {
 public:
  static constexpr const char* kEndpointKey = "com.ostrel.Marquelle.crashReportURL";
  static constexpr std::size_t kMaximumReports = 20;
  static constexpr std::size_t kMaximumReportBytes = 256 * 1024;

  struct Options {
    // Where reports wait; default "CrashReports" in the caches folder.
    std::filesystem::path reportFolder;
    // Where reports are posted; empty: kept, not sent.
    std::string endpoint;
    // Extra lines about the reporter itself on standard error.
    bool debug = false;
    bool watchdogTerminationTracking = true;
    // Runs during start() when the previous run ended in a crash.
    std::function<void()> onCrashedLastRun;
    // Posts one report; true when the endpoint took it. Default: an HTTP(S) POST with libcurl.
    std::function<bool(const std::string& endpoint, const std::string& report)> send;
    // The release named in reports.
    std::string release;
  };

  struct StartResult {
    bool crashedLastRun = false;
    bool terminatedAbnormally = false;
    std::size_t pendingReports = 0;  // reports waiting after this start looked at the folder
  };

  static StartResult start(Options options);
  // A clean end of the run: removes the running mark and waits for a running send.
  static void stop();

  // The reports waiting in a folder, oldest first.
  static std::vector<std::filesystem::path> pendingReports(const std::filesystem::path& folder);
  static std::filesystem::path defaultReportFolder();

 private:
  static bool postWithCurl(const std::string& endpoint, const std::string& report);
};

}  // namespace marquelle
