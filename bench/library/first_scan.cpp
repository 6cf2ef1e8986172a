// First scan of 2,000 small real media files of mixed containers (MP4, Matroska, FLV, MPEG-TS, AVI,
// QuickTime, MP3, FLAC; generated at bench time, copied under films, shows and music folders), no
// metadata providers, real GStreamer probes. Every figure is files per second over the same files,
// measured in the same run:
//
//  - reference: `ffprobe` over the files, 8 at once (xargs -P 8);
//  - reference: GStreamer's discoverer over the files one by one in this process;
//  - the scanner on its own (no window), probing with one thread per core and, for comparison, with
//    one probe thread (files probed one at a time, as before);
//  - the scanner started from the Library screen (LibraryView over the running server's window
//    model), timed from the start to the screen showing "Scan Complete". Run under Xvfb for the
//    window shown (xvfb-run -a ...), with QT_QPA_PLATFORM=offscreen for the window off screen.
//
// The machine's load average is reported beside the figures (counters load_1min_before/after).
//
//   xvfb-run -a build/bench/library/bench_first_scan
//   QT_QPA_PLATFORM=offscreen build/bench/library/bench_first_scan --benchmark_filter=Window

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <QQuickView>
#include <QTcpServer>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include "composition/ServerComposition.h"
#include "config/ExcludedDirectoriesManager.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "config/VirtualPathMapper.h"
#include "library/LibraryScanner.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMetadataExtractor.h"
#include "platform/Random.h"
#include "platform/UserDefaults.h"
#include "providers/ProviderManager.h"
#include "store/SQLiteDataStore.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "ui/MainWindowModel.h"
#include "ui/SymbolImageProvider.h"
#include "MachineLoad.h"

Q_IMPORT_QML_PLUGIN(MarquellePlugin)

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;

// The eight kinds of file, each a small generated clip or song.
std::vector<std::pair<fs::path, std::string>> sources() {
  using namespace testing;
  const std::string video = videoTestSource(1.0) + " ! " + h264Encoder() + " ! mux.  ";
  const std::string aac = audioTestSource(1.0, 44100) + " ! audioconvert ! avenc_aac ! aacparse ! mux.  ";
  const std::string mp3 = audioTestSource(1.0, 44100) + " ! audioconvert ! lamemp3enc ! mpegaudioparse ! mux.  ";
  return {
      {h264AacMp4(), "mp4"},
      {h264Ac3SrtMkv(), "mkv"},
      {h264Mp3Flv(), "flv"},
      {mediaFixture("bench.ts", video + aac + "mpegtsmux name=mux"), "ts"},
      {mediaFixture("bench.avi", video + mp3 + "avimux name=mux"), "avi"},
      {mediaFixture("bench.mov", video + aac + "qtmux name=mux"), "mov"},
      {taggedMp3(), "mp3"},
      {taggedFlac(), "flac"},
  };
}

// 2,000 files: films in folders of their own, episodes in season folders, songs in album folders.
std::vector<fs::path> makeLibrary(const fs::path& root) {
  const auto kinds = sources();
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    const auto& [source, extension] = kinds[static_cast<std::size_t>(i) % kinds.size()];
    fs::path target;
    if (extension == "mp3" || extension == "flac") {
      target = root / "Music" / fmt::format("Artist {}", i % 40) / fmt::format("Album {}", i % 200) /
               fmt::format("{:02} - Song {}.{}", i % 20 + 1, i, extension);
    } else if (extension == "ts") {
      target = root / "TV" / fmt::format("Show {}", i % 25) / fmt::format("Season {}", i % 3 + 1) /
               fmt::format("Show {} - S{:02}E{:03}.{}", i % 25, i % 3 + 1, i, extension);
    } else {
      target = root / "Movies" / fmt::format("Film Number {} ({})", i, 1950 + i % 70) /
               fmt::format("film.{}", extension);
    }
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    files.push_back(target);
  }
  return files;
}

struct Library {
  testing::TempHome home;
  fs::path root = home.root() / "Library";
  std::vector<fs::path> files = makeLibrary(root);
};

void report(benchmark::State& state, double seconds, double loadBefore) {
  state.counters["files"] = kFiles;
  state.counters["files_per_s"] = kFiles / seconds;
  state.counters["seconds"] = seconds;
  state.counters["load_1min_before"] = loadBefore;
  state.counters["load_1min_after"] = bench::oneMinuteLoad();
  state.counters["cores"] = std::thread::hardware_concurrency();
}

void BM_Reference_Ffprobe8AtOnce(benchmark::State& state) {
  Library library;
  const fs::path list = library.home.root() / "files.list";
  {
    std::ofstream out(list, std::ios::binary);
    for (const auto& file : library.files) out << file.string() << '\0';
  }
  const double load = bench::oneMinuteLoad();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string command = fmt::format(
        "xargs -0 -P 8 -n 1 ffprobe -v quiet -show_format -show_streams < '{}' > /dev/null", list.string());
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffprobe failed (is ffmpeg installed?)");
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  report(state, seconds, load);
}
BENCHMARK(BM_Reference_Ffprobe8AtOnce)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Reference_DiscovererOneByOne(benchmark::State& state) {
  Library library;
  GStreamerMetadataExtractor extractor;
  const double load = bench::oneMinuteLoad();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& file : library.files) {
      try {
        benchmark::DoNotOptimize(extractor.extractMetadata(file.string()));
      } catch (const std::exception&) {
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  report(state, seconds, load);
}
BENCHMARK(BM_Reference_DiscovererOneByOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// range(0): probe threads, 0 for one per core (the default).
void BM_FirstScan_ScannerAlone(benchmark::State& state) {
  Library library;
  auto store = std::make_shared<SQLiteDataStore>((library.home.root() / "media.db").string());
  store->initialize();
  auto locations = std::make_shared<LocationsManager>(library.home.defaults());
  locations->addLocation(library.root.string());
  LibraryScanner::Dependencies dependencies{store,
                                            locations,
                                            std::make_shared<VirtualPathMapper>(locations),
                                            std::make_shared<ExcludedDirectoriesManager>(library.home.defaults()),
                                            std::make_shared<GStreamerMediaProbe>(),
                                            nullptr};
  const auto probeThreads = static_cast<std::size_t>(state.range(0));
  LibraryScanner scanner(std::move(dependencies), LibraryScanner::Options{std::chrono::milliseconds(0), probeThreads});
  const double load = bench::oneMinuteLoad();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    scanner.startScan().wait();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  const auto stats = store->read().getLibraryStats();
  if (stats.movieCount + stats.episodeCount + stats.songCount < kFiles * 9 / 10) {
    state.SkipWithError("the scan indexed too few files");
  }
  report(state, seconds, load);
}
BENCHMARK(BM_FirstScan_ScannerAlone)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Waits on the GUI thread, serving its events, until `done` or the deadline.
bool spinUntil(const std::function<bool()>& done, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > until) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void BM_FirstScan_FromTheWindow(benchmark::State& state) {
  Library library;
  // The server as the application composes it, on a free port, with a lyrics provider (it makes no
  // film or show look-ups) so that the Library screen offers its scan.
  QTcpServer portProbe;
  portProbe.listen(QHostAddress::LocalHost, 0);
  library.home.defaults()->set("com.ostrel.Marquelle.serverPort", portProbe.serverPort());
  portProbe.close();
  ServerComposition server(ServerComposition::Options{.ioThreads = 2, .blockingThreads = 2});
  server.settingsManager()->setPassword("bench password");
  ui::MainWindowModel windowModel(server, ui::MainWindowModel::Options{});
  windowModel.start();
  if (!spinUntil([&] { return windowModel.startupFinished(); }, std::chrono::seconds(60))) {
    state.SkipWithError("the server did not start");
    return;
  }
  server.locationsManager()->addLocation(library.root.string());
  server.providerManager()->setProviders({ProviderConfiguration{makeUuidString(), ProviderType::lrclib, ""}});

  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/"));
  view.engine()->addImageProvider(ui::SymbolImageProvider::kProviderId, new ui::SymbolImageProvider);
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setSource(QUrl(QStringLiteral("qrc:/Marquelle/LibraryView.qml")));
  if (view.status() != QQuickView::Ready || view.rootObject() == nullptr) {
    state.SkipWithError("the Library screen did not load");
    return;
  }
  view.rootObject()->setProperty("mainModel", QVariant::fromValue<QObject*>(&windowModel));
  view.resize(900, 900);
  view.show();
  QObject* libraryModel = view.rootObject()->property("viewModel").value<QObject*>();
  if (libraryModel == nullptr || !spinUntil([&] { return libraryModel->property("hasProviders").toBool(); },
                                            std::chrono::seconds(10))) {
    state.SkipWithError("the Library screen offers no scan");
    return;
  }

  const double load = bench::oneMinuteLoad();
  double seconds = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(libraryModel, "startScan");
    if (!spinUntil([&] { return libraryModel->property("scanComplete").toBool(); }, std::chrono::seconds(1200))) {
      state.SkipWithError("the scan did not complete");
      return;
    }
    seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  }
  spinUntil([&] { return !libraryModel->property("busy").toBool(); }, std::chrono::seconds(30));
  const auto stats = server.dataStore()->read().getLibraryStats();
  if (stats.movieCount + stats.episodeCount + stats.songCount < kFiles * 9 / 10) {
    state.SkipWithError("the scan indexed too few files");
  }
  report(state, seconds, load);
  state.SetLabel(QGuiApplication::platformName().toStdString());
}
BENCHMARK(BM_FirstScan_FromTheWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace marquelle

int main(int argc, char** argv) {
  // Loopback only, as every benchmark run: no service advertisement, no firewall self-check.
  setenv("MARQUELLE_LOOPBACK_ONLY", "1", 0);
  QGuiApplication application(argc, argv);
  marquelle::GStreamerInitializer::shared().initialize();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
