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

#include "media/FileLengthCache.h"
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
  FileLengthCache::Measure measure() {
    return [this]() -> std::optional<double> {
      ++reads;
      return length;
    };
  }
};

class FileLengthCacheTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& contents = "frames") {
    const fs::path path = home.root() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
  }

  fixtures::TempHome home;
};

TEST_F(FileLengthCacheTest, AFileIsReadOnceAndEveryAnswerGivesThatLength) {
  FileLengthCache cache;
  CountingReader reader;
  const fs::path song = file("song.mp3");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.lengthOf(song.string(), reader.measure()), 3600.0);
  EXPECT_EQ(reader.reads, 1);
}

// A file written again is another file: a new size, or the same size with a new modification time.
TEST_F(FileLengthCacheTest, AFileWrittenAgainIsReadAgain) {
  FileLengthCache cache;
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
TEST_F(FileLengthCacheTest, FailedCountsAndMissingFilesAreNotKept) {
  FileLengthCache cache;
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
TEST_F(FileLengthCacheTest, TheTableKeepsAtMostItsCapacityAndDropsTheLeastRecentlyUsed) {
  FileLengthCache cache(2);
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
TEST_F(FileLengthCacheTest, CallersAskingDuringACountWaitForItInsteadOfReadingAgain) {
  FileLengthCache cache;
  const std::string song = file("song.mp3").string();
  std::atomic<int> reads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const FileLengthCache::Measure slowRead = [&]() -> std::optional<double> {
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

}  // namespace
}  // namespace marquelle
