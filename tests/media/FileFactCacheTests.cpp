#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media/FileFactCache.h"
#include "support/HangCap.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
namespace fixtures = marquelle::testing;

// A reader that counts how often the file was read through, and gives `length` each time.
struct CountingReader {
  std::atomic<int> reads{0};
  std::optional<double> length = 3600.0;
  FileFactCache::Measure measure() {
    return [this]() -> std::optional<double> {
      ++reads;
      return length;
    };
  }
};

// A prober that counts its probes and gives a result naming `tracks` audio tracks each time.
struct CountingProber {
  std::atomic<int> probes{0};
  int tracks = 1;
  bool keep = true;
  FileFactCache::Probe probe() {
    return [this] {
      ++probes;
      FileFactCache::Probed probed;
      for (int track = 0; track < tracks; ++track) probed.result.metadata.add_audio_tracks()->set_index(track);
      probed.keep = keep;
      return probed;
    };
  }
};

class FileFactCacheTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& contents = "frames") {
    const fs::path path = home.root() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
  }

  fixtures::TempHome home;
};

TEST_F(FileFactCacheTest, AFileIsReadOnceAndEveryAnswerGivesThatLength) {
  FileFactCache cache;
  CountingReader reader;
  const fs::path song = file("song.mp3");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.lengthOf(song.string(), reader.measure()), 3600.0);
  EXPECT_EQ(reader.reads, 1);
}

// A file written again is another file: a new size, or the same size with a new modification time.
TEST_F(FileFactCacheTest, AFileWrittenAgainIsReadAgain) {
  FileFactCache cache;
  CountingReader reader;
  const fs::path song = file("song.mp3", "frames");
  cache.lengthOf(song.string(), reader.measure());
  file("song.mp3", "more frames");
  reader.length = 1800.0;
  EXPECT_EQ(cache.lengthOf(song.string(), reader.measure()), 1800.0);
  EXPECT_EQ(reader.reads, 2);

  fs::last_write_time(song, fs::last_write_time(song) + std::chrono::seconds(5));
  reader.length = 900.0;
  EXPECT_EQ(cache.lengthOf(song.string(), reader.measure()), 900.0);
  EXPECT_EQ(cache.lengthOf(song.string(), reader.measure()), 900.0);
  EXPECT_EQ(reader.reads, 3);
}

// A count that gave nothing (a read that stalled) is not kept, nor is anything of a file that
// cannot be looked at; a count that throws reaches its caller and is not kept either.
TEST_F(FileFactCacheTest, FailedCountsAndMissingFilesAreNotKept) {
  FileFactCache cache;
  CountingReader reader;
  reader.length = std::nullopt;
  const fs::path song = file("song.mp3");
  EXPECT_EQ(cache.lengthOf(song.string(), reader.measure()), std::nullopt);
  reader.length = 10.0;
  EXPECT_EQ(cache.lengthOf(song.string(), reader.measure()), 10.0);
  EXPECT_EQ(reader.reads, 2);

  const std::string missing = (home.root() / "gone.mp3").string();
  cache.lengthOf(missing, reader.measure());
  cache.lengthOf(missing, reader.measure());
  EXPECT_EQ(reader.reads, 4);

  const fs::path other = file("other.mp3");
  EXPECT_THROW(cache.lengthOf(other.string(), [] () -> std::optional<double> { throw std::runtime_error("read"); }),
               std::runtime_error);
  EXPECT_EQ(cache.lengthOf(other.string(), reader.measure()), 10.0);
  EXPECT_EQ(reader.reads, 5);
  EXPECT_EQ(cache.size(), 2u);
}

// At its bound the table lets go of the length used longest ago.
TEST_F(FileFactCacheTest, TheTableKeepsAtMostItsCapacityAndDropsTheLeastRecentlyUsed) {
  FileFactCache cache(2);
  CountingReader reader;
  const std::string a = file("a.mp3").string();
  const std::string b = file("b.mp3").string();
  const std::string c = file("c.mp3").string();
  cache.lengthOf(a, reader.measure());
  cache.lengthOf(b, reader.measure());
  cache.lengthOf(a, reader.measure());  // a is now the more recent
  cache.lengthOf(c, reader.measure());  // b goes
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(reader.reads, 3);
  cache.lengthOf(a, reader.measure());
  cache.lengthOf(c, reader.measure());
  EXPECT_EQ(reader.reads, 3);
  cache.lengthOf(b, reader.measure());
  EXPECT_EQ(reader.reads, 4);
}

// Starts of one song at once read it once: the others wait for that count.
TEST_F(FileFactCacheTest, CallersAskingDuringACountWaitForItInsteadOfReadingAgain) {
  FileFactCache cache;
  const std::string song = file("song.mp3").string();
  std::atomic<int> reads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const FileFactCache::Measure slowRead = [&]() -> std::optional<double> {
    ++reads;
    released.wait();
    return 42.0;
  };
  std::vector<std::future<std::optional<double>>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return cache.lengthOf(song, slowRead); }));
  }
  // Every caller has asked (or is about to) while the first count is held.
  const auto deadline = std::chrono::steady_clock::now() + fixtures::kHangCap;
  while (reads.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  release.set_value();
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 42.0);
  EXPECT_EQ(reads.load(), 1);
}

// What a probe found is kept beside the length, for the same file identity: used while the file
// is unchanged, found again once it is written again (size or modification time), and never kept
// when the probe failed or stands on a length it could not measure.
TEST_F(FileFactCacheTest, AProbeIsKeptBesideTheLengthWhileTheFileIsUnchanged) {
  FileFactCache cache;
  CountingProber prober;
  CountingReader reader;
  const fs::path song = file("song.mp3", "frames");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cache.probeOf(song.string(), prober.probe()).metadata.audio_tracks_size(), 1);
    EXPECT_EQ(cache.lengthOf(song.string(), reader.measure()), 3600.0);
  }
  EXPECT_EQ(prober.probes, 1);
  EXPECT_EQ(reader.reads, 1);
  EXPECT_EQ(cache.size(), 1u);  // one file, both its facts

  // The same size written again later: both are learned again.
  fs::last_write_time(song, fs::last_write_time(song) + std::chrono::seconds(5));
  prober.tracks = 2;
  EXPECT_EQ(cache.probeOf(song.string(), prober.probe()).metadata.audio_tracks_size(), 2);
  EXPECT_EQ(cache.lengthOf(song.string(), reader.measure()), 3600.0);
  EXPECT_EQ(prober.probes, 2);
  EXPECT_EQ(reader.reads, 2);
  // Another size at the same modification time.
  const fs::file_time_type written = fs::last_write_time(song);
  file("song.mp3", "more frames");
  fs::last_write_time(song, written);
  prober.tracks = 3;
  EXPECT_EQ(cache.probeOf(song.string(), prober.probe()).metadata.audio_tracks_size(), 3);
  EXPECT_EQ(cache.probeOf(song.string(), prober.probe()).metadata.audio_tracks_size(), 3);
  EXPECT_EQ(prober.probes, 3);

  // Not kept: a probe that may not be, one that throws, anything of a file that cannot be looked at.
  const fs::path other = file("other.mp3");
  prober.keep = false;
  cache.probeOf(other.string(), prober.probe());
  cache.probeOf(other.string(), prober.probe());
  EXPECT_EQ(prober.probes, 5);
  EXPECT_THROW(cache.probeOf(other.string(), []() -> FileFactCache::Probed { throw std::runtime_error("probe"); }),
               std::runtime_error);
  prober.keep = true;
  cache.probeOf(other.string(), prober.probe());
  cache.probeOf(other.string(), prober.probe());
  EXPECT_EQ(prober.probes, 6);
  const std::string missing = (home.root() / "gone.mp3").string();
  cache.probeOf(missing, prober.probe());
  cache.probeOf(missing, prober.probe());
  EXPECT_EQ(prober.probes, 8);
  EXPECT_EQ(cache.size(), 2u);
}

// The bound counts files, whatever each holds; the least recently used goes with all it holds.
TEST_F(FileFactCacheTest, ProbesShareTheBoundWithLengths) {
  FileFactCache cache(2);
  CountingProber prober;
  CountingReader reader;
  const std::string a = file("a.mp3").string();
  const std::string b = file("b.mp3").string();
  const std::string c = file("c.mp3").string();
  cache.probeOf(a, prober.probe());
  cache.lengthOf(a, reader.measure());
  cache.lengthOf(b, reader.measure());
  cache.probeOf(a, prober.probe());  // a is now the more recent
  cache.probeOf(c, prober.probe());  // b goes
  EXPECT_EQ(cache.size(), 2u);
  cache.probeOf(a, prober.probe());
  cache.lengthOf(a, reader.measure());
  EXPECT_EQ(prober.probes, 2);
  EXPECT_EQ(reader.reads, 2);
  cache.lengthOf(b, reader.measure());  // c goes, with its probe
  cache.probeOf(c, prober.probe());
  EXPECT_EQ(reader.reads, 3);
  EXPECT_EQ(prober.probes, 3);
}

// Starts of one file at once probe it once; a probe that fails reaches every caller that waited for
// it, and the next asks again.
TEST_F(FileFactCacheTest, CallersAskingDuringAProbeWaitForItAndShareItsFailure) {
  FileFactCache cache;
  const std::string film = file("film.mkv").string();
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "failing probe" : "probe");
    std::atomic<int> probes{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const FileFactCache::Probe slowProbe = [&] {
      ++probes;
      released.wait();
      if (fails) throw std::runtime_error("Discovery timed out");
      FileFactCache::Probed probed;
      probed.result.metadata.set_duration_seconds(42.0);
      return probed;
    };
    std::vector<std::future<double>> answers;
    for (int i = 0; i < 6; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        return cache.probeOf(film, slowProbe).metadata.duration_seconds();
      }));
    }
    const auto deadline = std::chrono::steady_clock::now() + fixtures::kHangCap;
    while (probes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    release.set_value();
    for (auto& answer : answers) {
      if (fails) {
        EXPECT_THROW(answer.get(), std::runtime_error);
      } else {
        EXPECT_EQ(answer.get(), 42.0);
      }
    }
    // Callers that came after a failed probe had ended probe again; while one is held, none does.
    if (!fails) {
      EXPECT_EQ(probes.load(), 1);
    }
  }
}

}  // namespace
}  // namespace marquelle
