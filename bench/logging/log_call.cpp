// The cost of one log call on the caller's thread: building the line, the system-log hand-off
// and the file writer's queue. Run: build/bench/logging/bench_log_call
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "logging/AppLogger.h"
#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "logging/SystemLog.h"
#include "platform/UserDefaults.h"

namespace {

using namespace marquelle;

// Stands in for syslog so the benchmark measures our work, not the journal's.
class NullSystemLog final : public SystemLog {
 public:
  explicit NullSystemLog(bool enabled) : enabled_(enabled) {}
  bool isEnabled(int) const noexcept override { return enabled_; }
  // Marking the pointer as used keeps the optimizer from dropping the work that built the line.
  void emit(int, const std::string&, const char* line) noexcept override { benchmark::DoNotOptimize(line); }

 private:
  bool enabled_;
};

// A temporary folder that lives as long as the object and is removed with its contents. mkdtemp
// rewrites the X's in place, so it needs the string's own writable buffer; `path` takes its copy
// before that string goes.
struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "marquelle-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The lambda shares ownership of the defaults, so they live as long as the writer holds it. The
// log folder is set before the writer is switched on.
std::shared_ptr<FileLogWriter> makeWriter(const Folder& folder, bool enabled) {
  auto defaults = std::make_shared<UserDefaults>(folder.path / "defaults.json");
  auto writer = std::make_shared<FileLogWriter>(FileLogWriter::Options{[defaults] { return defaults; }, {}});
  writer->configure(folder.path / "Logs");
  writer->setEnabled(enabled);
  return writer;
}

// Each benchmark thread makes its own folder, logger and writer. The folder is declared first so
// that it is destroyed last, after the logger has let go of the writer.
void BM_LogCall_FileLoggingOff(benchmark::State& state) {
  Folder folder;
  const AppLogger logger("Bench", std::make_shared<NullSystemLog>(true), makeWriter(folder, false));
  int i = 0;
  for (auto _ : state) logger.info(fmt::format("Served segment {} of session ABC", ++i));
}
BENCHMARK(BM_LogCall_FileLoggingOff)->ThreadRange(1, 4);

void BM_LogCall_FileLoggingOn(benchmark::State& state) {
  // Static, so that the 1, 2 or 4 threads all log through one writer and the figure includes their
  // contention. The writer, declared second, is destroyed before its folder is removed.
  static Folder folder;
  static auto writer = makeWriter(folder, true);
  const AppLogger logger("Bench", std::make_shared<NullSystemLog>(true), writer);
  int i = 0;
  for (auto _ : state) logger.info(fmt::format("Served segment {} of session ABC", ++i));
  // The end of the loop is a barrier for all threads, so one flush afterwards covers every
  // thread's lines, outside the measured time.
  if (state.thread_index() == 0) writer->flush();
}
BENCHMARK(BM_LogCall_FileLoggingOn)->ThreadRange(1, 4);

void BM_FormatTimestamp(benchmark::State& state) {
  char out[logformat::kTimestampLength];
  for (auto _ : state) {
    logformat::formatTimestamp(std::chrono::system_clock::now(), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatTimestamp);

void BM_EscapeMessage(benchmark::State& state) {
  const std::string message = "Client \"Living room TV\" asked for /Movies/Film (2021)/Film.mkv at offset 1234.5";
  // Kept across passes: clear() leaves the capacity in place, so later passes measure escaping
  // rather than allocation.
  std::string out;
  for (auto _ : state) {
    out.clear();
    logformat::appendEscaped(out, message);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EscapeMessage);

}  // namespace
// The using-directive inside the unnamed namespace still reaches here, which is why `logformat`
// needs no qualifier.
void BM_FunctionName(benchmark::State& state) {
  const char* signature =
      "std::optional<std::vector<marquelle::Movie> > marquelle::SQLiteDataStore::searchMovies(const string&, int) const";
  for (auto _ : state) benchmark::DoNotOptimize(logformat::functionName(signature));
}
BENCHMARK(BM_FunctionName);

BENCHMARK_MAIN();
