#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/AppLogger.h"

struct bluray;

namespace marquelle {

// One elementary stream of a title's first clip.
struct BlurayStreamInfo {
  std::uint16_t pid = 0;
  std::string codecName;
  std::uint8_t codingType = 0;
  std::string formatName;
  std::string rateName;
  std::string language;                      // 3-letter code; empty when not valid UTF-8
  std::optional<std::string> channelLayout;  // audio coding types only
  std::optional<std::string> resolution;     // video coding types only
  std::optional<std::string> aspectRatio;    // "16:9" or "4:3"
  bool operator==(const BlurayStreamInfo&) const = default;
};

struct BlurayChapterInfo {
  std::uint32_t index = 0;
  double startSeconds = 0;
  double durationSeconds = 0;
  std::uint32_t clipRef = 0;
};

struct BlurayClipInfo {
  std::string clipID;  // the M2TS file's five-digit name
  std::uint32_t packetCount = 0;
  double startTimeSeconds = 0;  // playlist time of the clip's start
  double inTimeSeconds = 0;
  double outTimeSeconds = 0;
  std::uint8_t videoStreamCount = 0;
  std::uint8_t audioStreamCount = 0;
  std::uint8_t pgStreamCount = 0;
};

// One playable title (one playlist) of a disc.
struct BlurayTitleInfo {
  std::uint32_t index = 0;  // position in the filtered title list; what selectTitle and "#bdmv:titleN" use
  std::uint32_t playlist = 0;
  double durationSeconds = 0;
  std::uint32_t clipCount = 0;
  std::uint8_t angleCount = 0;
  std::uint32_t chapterCount = 0;
  std::vector<BlurayChapterInfo> chapters;
  std::vector<BlurayClipInfo> clips;
  // Streams of the first clip: primary video, primary audio, presentation graphics.
  std::vector<BlurayStreamInfo> videoStreams;
  std::vector<BlurayStreamInfo> audioStreams;
  std::vector<BlurayStreamInfo> subtitleStreams;
};

struct BlurayTocEntry {
  std::uint32_t titleNumber = 0;
  std::optional<std::string> titleName;
};

struct BlurayDiscInfo {
  std::optional<std::string> discName;
  std::uint8_t setNumber = 1;
  std::uint8_t setCount = 1;
  std::uint32_t titleCount = 0;
  std::vector<BlurayTocEntry> tocEntries;
};

// Names of the disc's stream codes.
std::string codecNameForCodingType(std::uint8_t codingType);
bool isBlurayVideoCodingType(std::uint8_t codingType);
bool isBlurayAudioCodingType(std::uint8_t codingType);
std::string formatNameForStream(std::uint8_t format, std::uint8_t codingType);
std::string rateNameForStream(std::uint8_t rate, std::uint8_t codingType);
std::optional<std::string> channelLayoutForStream(std::uint8_t format, std::uint8_t codingType);
std::optional<std::string> resolutionForStream(std::uint8_t format, std::uint8_t codingType);

// The server's only door to a Blu-ray disc folder: one open libbluray handle, its titles and
// metadata, and the chosen title's M2TS stream (192-byte packets) read in chunks with seeking by
// time. Times on the disc count 90 kHz ticks; the records carry seconds.
//
// Calling order: open(); getTitles() before selectTitle() (the title index refers to the list
// that getTitles made with the same minimum length); selectTitle() before read(), seek() and
// tellTime().
//
// Concurrency: an actor on its own thread. Every libbluray call for the disc runs on the
// reader's worker thread, one at a time; the public calls hand their work to it and block until
// it is done, so they may come from any thread but must not be made from an I/O thread (reads
// are file I/O). The handle is closed on the worker thread when the reader goes away.
class BlurayDiscReader {
 public:
  // Opens the disc folder (its absolute path: the folder that holds BDMV); nullptr, with an
  // error logged, when libbluray cannot open it.
  static std::unique_ptr<BlurayDiscReader> open(const std::string& path);
  ~BlurayDiscReader();
  BlurayDiscReader(const BlurayDiscReader&) = delete;
  BlurayDiscReader& operator=(const BlurayDiscReader&) = delete;

  const std::string& discPath() const { return discPath_; }

  // libbluray reads a disc's metadata with libxml2 and tears the parser's globals down after each
  // read (in bd_open and bd_get_meta), which is unsafe on two threads at once: every reader holds
  // this one lock around those calls.
  static std::mutex& metadataParserMutex();

  // Titles of at least `minTitleLengthSeconds`, duplicates filtered out (the lowest-numbered
  // playlist of each kept), in playlist-number order whatever order the file system lists the
  // disc's files in (see BlurayFolderAccess.h). A title whose information cannot be read is left
  // out (the others keep their index).
  std::vector<BlurayTitleInfo> getTitles(std::uint32_t minTitleLengthSeconds);
  BlurayDiscInfo getDiscInfo();
  // The disc library's main title in the list of the last getTitles; negative when unknown.
  std::int32_t mainTitle();
  bool selectTitle(std::uint32_t titleIndex);
  // Up to `maxBytes` bytes of the selected title; empty at its end or after a read error.
  std::string read(std::int64_t maxBytes);
  // Seeks the selected title to `seconds` (negative counts as 0); the new byte position, negative
  // when the seek failed (also for a time that is not finite or does not fit the disc clock).
  std::int64_t seek(double seconds);
  // The current playback time in 90 kHz ticks.
  std::uint64_t tellTime();

 private:
  BlurayDiscReader(std::string path, AppLogger logger);

  // Runs `work` on the worker thread and waits for its result.
  template <typename F>
  auto run(F work) -> decltype(work()) {
    using Result = decltype(work());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }
  void post(std::function<void()> job);
  void workerLoop();

  const std::string discPath_;
  const AppLogger logger_;
  bluray* bd_ = nullptr;  // touched only on the worker thread (and before it starts)

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread worker_;
};

}  // namespace marquelle
