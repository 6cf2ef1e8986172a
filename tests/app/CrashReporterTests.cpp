#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/CrashReporter.h"
#include "support/FakeHttpServer.h"
#include "support/FullDisk.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::ScriptedResponse;

// One launch of a process that uses the crash reporter, run as a child of the test: this test
// binary again, with only the probe below selected and told what to do by the environment.
TEST(CrashReporterProbe, Run) {
  const char* action = std::getenv("MARQUELLE_CRASH_PROBE");
  if (action == nullptr) GTEST_SKIP() << "runs only as the child of a crash reporter test";
  CrashReporter::Options options;
  options.reportFolder = std::getenv("MARQUELLE_CRASH_FOLDER");
  if (const char* endpoint = std::getenv("MARQUELLE_CRASH_ENDPOINT")) options.endpoint = endpoint;
  options.release = "9.9.9";
  bool handlerRan = false;
  options.onCrashedLastRun = [&] { handlerRan = true; };
  const CrashReporter::StartResult result = CrashReporter::start(options);
  std::printf("crashed=%d abnormal=%d pending=%zu handler=%d\n", result.crashedLastRun ? 1 : 0,
              result.terminatedAbnormally ? 1 : 0, result.pendingReports, handlerRan ? 1 : 0);
  std::fflush(stdout);
  const std::string what = action;
  if (what == "fill-then-crash") {
    // The disk of the report folder fills up while the process runs.
    std::ofstream filler(options.reportFolder / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  if (what == "crash" || what == "fill-then-crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;  // a real segmentation fault
  } else if (what == "kill") {
    ::raise(SIGKILL);
  }
  CrashReporter::stop();
}

class CrashReporterTest : public ::testing::Test {
 protected:
  struct Launch {
    int status = 0;
    std::string output;
  };

  Launch launch(const std::string& action, const std::string& endpoint = "") {
    const fs::path out = home.root() / "probe.out";
    std::ostringstream command;
    command << "MARQUELLE_CRASH_PROBE=" << action << " MARQUELLE_CRASH_FOLDER='" << folder.string() << "'";
    if (!endpoint.empty()) command << " MARQUELLE_CRASH_ENDPOINT='" << endpoint << "'";
    command << " '" << fs::read_symlink("/proc/self/exe").string()
            << "' --gtest_filter=CrashReporterProbe.Run > '" << out.string() << "' 2>&1";
    Launch result;
    result.status = std::system(command.str().c_str());
    std::ifstream in(out);
    result.output.assign(std::istreambuf_iterator<char>(in), {});
    return result;
  }

  static bool diedOf(int status, int signal) {
    return WIFSIGNALED(status) ? WTERMSIG(status) == signal
                               : (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal);
  }

  testing::TempHome home;
  fs::path folder = home.cacheHome() / "Marquelle" / "CrashReports";
};

TEST_F(CrashReporterTest, ACrashIsReportedAtTheNextLaunchAndKeptWithoutAnEndpoint) {
  const Launch crashed = launch("crash");
  EXPECT_TRUE(diedOf(crashed.status, SIGSEGV)) << crashed.status << crashed.output;
  EXPECT_NE(crashed.output.find("crashed=0 abnormal=0 pending=0"), std::string::npos) << crashed.output;

  const Launch next = launch("clean");
  EXPECT_NE(next.output.find("Sending crash report!"), std::string::npos) << next.output;
  EXPECT_NE(next.output.find("crashed=1 abnormal=0 pending=1 handler=1"), std::string::npos) << next.output;
  const auto reports = CrashReporter::pendingReports(folder);
  ASSERT_EQ(reports.size(), 1u);
  std::ifstream in(reports.front());
  const std::string report((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos) << report;
  EXPECT_NE(report.find("release: 9.9.9"), std::string::npos) << report;
  EXPECT_EQ(fs::status(reports.front()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Only the launch right after the crash says so; the report stays until it can be sent.
  const Launch later = launch("clean");
  EXPECT_EQ(later.output.find("Sending crash report!"), std::string::npos) << later.output;
  EXPECT_NE(later.output.find("crashed=0 abnormal=0 pending=1 handler=0"), std::string::npos) << later.output;
}

TEST_F(CrashReporterTest, WaitingReportsArePostedToTheEndpointAndThenRemoved) {
  FakeHttpServer http;
  http.on("POST", "/crash", ScriptedResponse::text("ok"));
  launch("crash");
  const Launch next = launch("clean", http.baseUrl() + "/crash");
  EXPECT_NE(next.output.find("Sending crash report!"), std::string::npos) << next.output;
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_NE(http.requests()[0].body.find("SIGSEGV"), std::string::npos);
  EXPECT_TRUE(CrashReporter::pendingReports(folder).empty());

  // A refused report is kept for the next time.
  http.on("POST", "/crash", ScriptedResponse::text("no", 500));
  launch("crash");
  launch("clean", http.baseUrl() + "/crash");
  EXPECT_EQ(CrashReporter::pendingReports(folder).size(), 1u);
}

// A full disk: a crash is still reported when the disk filled up after the launch (the report's
// room was taken then), and no empty report is ever left, even when the disk was full from the start.
TEST_F(CrashReporterTest, OnAFullDiskACrashLeavesAWholeReportOrNone) {
  testing::FullDisk disk(folder);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const auto expectNoEmptyReport = [&] {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".report") || name.ends_with(".new")) {
        EXPECT_GT(entry.file_size(), 0u) << name;
      }
    }
  };

  // Full from the start: nothing can be recorded, and nothing empty is left for the next launch.
  const Launch crashed = launch("crash");
  EXPECT_TRUE(diedOf(crashed.status, SIGSEGV)) << crashed.status << crashed.output;
  expectNoEmptyReport();
  const Launch next = launch("clean");
  EXPECT_EQ(next.output.find("Sending crash report!"), std::string::npos) << next.output;
  expectNoEmptyReport();
  for (const fs::path& report : CrashReporter::pendingReports(folder)) fs::remove(report);

  // Room at the launch, full at the crash: the report is whole.
  disk.makeRoom();
  const Launch filled = launch("fill-then-crash");
  EXPECT_TRUE(diedOf(filled.status, SIGSEGV)) << filled.status << filled.output;
  expectNoEmptyReport();
  const Launch after = launch("clean");
  EXPECT_NE(after.output.find("Sending crash report!"), std::string::npos) << after.output;
  const auto reports = CrashReporter::pendingReports(folder);
  ASSERT_EQ(reports.size(), 1u);
  std::ifstream in(reports.front());
  const std::string report((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos) << report;
  EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;
}

TEST_F(CrashReporterTest, ARunKilledFromOutsideIsNoticedButIsNoCrash) {
  const Launch killed = launch("kill");
  EXPECT_TRUE(diedOf(killed.status, SIGKILL)) << killed.status;
  const Launch next = launch("clean");
  EXPECT_EQ(next.output.find("Sending crash report!"), std::string::npos) << next.output;
  EXPECT_NE(next.output.find("crashed=0 abnormal=1 pending=1 handler=0"), std::string::npos) << next.output;

  // A clean run leaves nothing behind for the next.
  const Launch after = launch("clean");
  EXPECT_NE(after.output.find("abnormal=0"), std::string::npos) << after.output;
}

}  // namespace
}  // namespace marquelle
