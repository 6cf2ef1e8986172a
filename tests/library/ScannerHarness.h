/*
 * Runs the real scanner over real files, a real library database and the real GStreamer probe,
 * with only the metadata look-ups faked. A test puts files in `tree`, adds a location and calls
 * scan(), or starts the scan itself and uses the probe's gate to stop it at a known point. The
 * scanner is built on first use, with an observer that appends the states it is given to a list;
 * afterwards the test checks those states, the probe counts, the log and the database rows.
 * Scanning happens on other threads, so the probe, the fake's call list and the state list each
 * have their own mutex.
 */
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/ExcludedDirectoriesManager.h"
#include "config/FolderTree.h"
#include "config/LocationsManager.h"
#include "config/VirtualPathMapper.h"
#include "library/LibraryScanner.h"
#include "media/GStreamerInitializer.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"
#include "store/SQLiteStatement.h"
#include "support/HangCap.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"

namespace marquelle::testing {

// The real GStreamer probe, counted, with a gate that can hold a probe until the test opens it
// and a list of files it refuses to measure.
class CountingProbe final : public MediaProbe {
 public:
  // Counts the probe before it waits at the gate, so waitForProbes(1) returns while that probe is
  // still held. The wait gives up the mutex, which lets further probes arrive and be counted
  // behind the same closed gate.
  std::optional<double> durationSeconds(const std::string& path) override {
    {
      std::unique_lock lock(mutex_);
      ++count_;
      ++active_;
      maxActive_ = std::max(maxActive_, active_);
      probed_.push_back(path);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    // Lowers active_ on the normal return and on both kinds of throw below, the refusal and a
    // failure of the real probe. Without it one failed probe would raise maxActive_ for the rest
    // of the test.
    struct Leave {
      CountingProbe& probe;
      ~Leave() {
        std::lock_guard lock(probe.mutex_);
        --probe.active_;
      }
    } leave{*this};
    {
      std::lock_guard lock(mutex_);
      if (failing_.contains(std::filesystem::path(path).filename().string())) {
        throw std::runtime_error("GStreamer discovery failed: test refuses " + path);
      }
    }
    // Runs without the mutex: under it, probes would take turns here, and hold() or count() would
    // block until the measurement ended.
    return real_.durationSeconds(path);
  }

  // Tag reads skip the gate and have their own counter, so hold() does not stop them and count()
  // does not include them. They do share the list of refused files.
  MusicTagResult musicTags(const std::string& path) override {
    {
      std::lock_guard lock(mutex_);
      ++tagReads_;
      if (failing_.contains(std::filesystem::path(path).filename().string())) {
        throw std::runtime_error("GStreamer discovery failed: test refuses " + path);
      }
    }
    return real_.musicTags(path);
  }
  int tagReads() const {
    std::lock_guard lock(mutex_);
    return tagReads_;
  }

  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // The highest number of probes between arrival and leaving at one time, held ones included. Two
  // probes waiting at the gate already make it 2.
  int maxActive() const {
    std::lock_guard lock(mutex_);
    return maxActive_;
  }
  std::vector<std::string> probed() const {
    std::lock_guard lock(mutex_);
    return probed_;
  }
  // Stops probes that arrive from now on; one that has passed the gate runs to its end.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` probes have begun.
  bool waitForProbes(int count) {
    // Counts from the last reset(), not from this call: with two probes already begun, waiting for
    // 2 returns at once. False means kHangCap ran out first.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangCap, [&] { return count_ >= count; });
  }
  // Matches the bare file name, so "a.mkv" refuses a file of that name in whichever folder it
  // lies.
  void failFor(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    failing_.insert(fileName);
  }
  void clearFailures() {
    std::lock_guard lock(mutex_);
    failing_.clear();
  }
  // Clears the counts and the path list only. The gate, the refused files and maxActive_ carry
  // over, so a peak from an earlier scan still shows after a reset.
  void reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
    tagReads_ = 0;
    probed_.clear();
  }

 private:
  GStreamerMediaProbe real_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  int tagReads_ = 0;
  int active_ = 0;
  int maxActive_ = 0;
  bool held_ = false;
  std::vector<std::string> probed_;
  std::set<std::string> failing_;
};

// Metadata answers prepared by the test; every call is recorded.
class FakeMetadata final : public MetadataSource {
 public:
  // The answer maps and failure sets are read without a lock, so fill them before the scan starts.
  std::map<std::string, Movie> movieSearches;   // by lower-cased title
  std::map<std::string, Movie> movieDetailsById;  // by TMDB id, else OMDB id
  std::map<std::string, Show> showSearches;
  std::map<std::string, Show> showDetailsById;
  std::map<std::string, std::vector<SeasonEpisode>> seasons;  // "<tmdb id>-<season>"
  std::set<std::string> failingSeasons;
  std::set<std::string> failingDetails;  // TMDB ids whose details look-up throws
  // Lower-cased titles whose search fails for a passing reason (a rate limit, no network).
  std::set<std::string> failingSearches;
  std::function<void()> onMovieDetails;  // called on the scan thread at each film details look-up
  bool tmdbConfigured = true;

  // The call is recorded with the title as given, but looked up in lower case, so a key with a
  // capital letter is never found. The year is only recorded, as 0 when there is none, and does
  // not affect the answer.
  std::optional<Movie> searchMovie(const std::string& title, std::optional<std::int64_t> year) override {
    record(fmt::format("searchMovie {} {}", title, year.value_or(0)));
    if (failingSearches.contains(text::toLower(title))) throw PassingLookupFailure("Rate limit exceeded");
    return find(movieSearches, text::toLower(title));
  }
  std::optional<Movie> movieDetails(const std::optional<std::string>& tmdbId,
                                    const std::optional<std::string>& omdbId) override {
    record(fmt::format("movieDetails {} {}", tmdbId.value_or(""), omdbId.value_or("")));
    // Called with no lock held, so the hook may itself use calls() or clearCalls().
    if (onMovieDetails) onMovieDetails();
    if (failingDetails.contains(tmdbId.value_or(""))) throw std::runtime_error("TMDB is down");
    // A TMDB id wins even when it has no entry: ids "7" and "tt9" look up "7" alone, and "tt9" is
    // used only when the TMDB id is absent.
    return find(movieDetailsById, tmdbId.value_or(omdbId.value_or("")));
  }
  std::optional<Show> searchShow(const std::string& title) override {
    record("searchShow " + title);
    if (failingSearches.contains(text::toLower(title))) throw PassingLookupFailure("Rate limit exceeded");
    return find(showSearches, text::toLower(title));
  }
  std::optional<Show> showDetails(const std::optional<std::string>& tmdbId,
                                  const std::optional<std::string>& omdbId) override {
    record(fmt::format("showDetails {} {}", tmdbId.value_or(""), omdbId.value_or("")));
    if (failingDetails.contains(tmdbId.value_or(""))) throw std::runtime_error("TMDB is down");
    return find(showDetailsById, tmdbId.value_or(omdbId.value_or("")));
  }
  // Has three outcomes besides a found list: no value when TMDB is not configured, a throw for a
  // failing season, and an empty list for a season the test did not prepare. Season 2 of show "12"
  // has the key "12-2".
  std::optional<std::vector<SeasonEpisode>> seasonEpisodes(const std::string& tmdbId, std::int64_t season) override {
    const std::string key = fmt::format("{}-{}", tmdbId, season);
    record("season " + key);
    if (!tmdbConfigured) return std::nullopt;
    if (failingSeasons.contains(key)) throw std::runtime_error("Invalid API key");
    return find(seasons, key).value_or(std::vector<SeasonEpisode>{});
  }
  void cacheSeasonEpisodes(const std::string& key, const std::vector<SeasonEpisode>& episodes) override {
    std::lock_guard lock(mutex_);
    cached[key] = episodes;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // A plain prefix match: "showDetails 1" also counts a call for id 12, so end the prefix with a
  // space to pin the id.
  std::size_t callsStartingWith(std::string_view prefix) const {
    const auto all = calls();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& call) { return call.starts_with(prefix); }));
  }
  void clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::map<std::string, std::vector<SeasonEpisode>> cached;

 private:
  template <typename Value>
  static std::optional<Value> find(const std::map<std::string, Value>& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional<Value>(found->second);
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// One flag answers both interfaces; a test that needs cleanup and validation to differ uses two
// objects.
class Activity final : public CleanupActivity, public ValidationActivity {
 public:
  bool running = false;
  bool isCleanupInProgress() const override { return running; }
  bool isValidationRunning() const override { return running; }
};

// A private home with a real library file, real locations, exclusions and path mapper, the real
// probe and fake metadata, and a scanner over them.
class ScannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GStreamerInitializer::shared().initialize(); }

  void SetUp() override {
    std::filesystem::create_directories(tree.root);
    store->initialize();
  }

  // `states` and `statesMutex` are declared after `scanner` and so destroyed before it. Ending the
  // scanner here keeps a scan that is still running from calling the observer on destroyed
  // members.
  void TearDown() override { scanner.reset(); }

  // Replaces any earlier scanner, so settings made on that one, such as its cleaner, have to be
  // made again. States already collected stay in the list. The default of 0 ms removes the pause
  // after a completed scan.
  LibraryScanner& makeScanner(LibraryScanner::Options options = {std::chrono::milliseconds(0)}) {
    scanner = std::make_unique<LibraryScanner>(
        LibraryScanner::Dependencies{store, locations, mapper, excluded, probe, metadata}, options);
    token = scanner->observe([this](const ScannerState& state) {
      std::lock_guard lock(statesMutex);
      states.push_back(state);
    });
    return *scanner;
  }
  LibraryScanner& theScanner() { return scanner ? *scanner : makeScanner(); }

  // Starts a scan and waits for it to end.
  void scan() {
    auto ended = theScanner().startScan();
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(ended.wait_for(kHangCap), std::future_status::ready);
  }

  // A small real video (2 s) at `relative` below the library folder.
  std::string video(const std::string& relative) {
    // The sample is made once per process and copied for each call, so many videos cost little
    // more than one.
    static const std::filesystem::path source = h264AacMp4();
    const auto target = tree.root / relative;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target.string();
  }

  std::vector<ScannerState> observedStates() {
    std::lock_guard lock(statesMutex);
    return states;
  }

  // Gives the first column of each row as text: a count of 2 becomes "2", and a value that reads
  // as neither integer nor text becomes "NULL".
  std::vector<std::string> texts(const std::string& sql) {
    SQLiteConnection connection((home.root() / "media.db").string());
    SQLiteStatement statement(connection, sql);
    std::vector<std::string> values;
    while (statement.step()) {
      if (const auto number = statement.integerColumn(0)) {
        values.push_back(std::to_string(*number));
      } else {
        values.push_back(statement.textColumn(0).value_or("NULL"));
      }
    }
    return values;
  }
  void execute(const std::string& sql) {
    SQLiteConnection connection((home.root() / "media.db").string());
    // SQLite keeps this setting per connection and normally leaves it off, so it must be set here
    // for deletes to respect the foreign keys.
    connection.execute("PRAGMA foreign_keys = ON");
    connection.execute(sql);
  }

  // Declared first because the folder, the store and the settings objects below are built from it;
  // it is also destroyed last.
  TempHome home;
  FolderTree tree{home.root() / "Library"};
  LogCapture log;
  std::shared_ptr<SQLiteDataStore> store = std::make_shared<SQLiteDataStore>((home.root() / "media.db").string());
  std::shared_ptr<LocationsManager> locations = std::make_shared<LocationsManager>(home.defaults());
  std::shared_ptr<VirtualPathMapper> mapper = std::make_shared<VirtualPathMapper>(locations);
  std::shared_ptr<ExcludedDirectoriesManager> excluded = std::make_shared<ExcludedDirectoriesManager>(home.defaults());
  std::shared_ptr<CountingProbe> probe = std::make_shared<CountingProbe>();
  std::shared_ptr<FakeMetadata> metadata = std::make_shared<FakeMetadata>();
  std::unique_ptr<LibraryScanner> scanner;
  LibraryScanner::ObserverToken token;
  std::mutex statesMutex;
  std::vector<ScannerState> states;
};

}  // namespace marquelle::testing
