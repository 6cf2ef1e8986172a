#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "channels/Channel.h"
#include "channels/MediaIterator.h"
#include "channels/ProgramItem.h"
#include "logging/AppLogger.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

// Builds the schedules of video and music channels: a fresh 24 hours from a start time, or the
// extension of a stored schedule (past programmes dropped, topped up to 24 hours past now,
// continuing after its last programme). Photo channels have no schedule.
//
// Every schedule it returns is in time order and without gaps: each programme starts exactly at
// the previous one's end. Items come from the channel's media filter, ordered alphabetically
// (natural order) or shuffled by the iterators.
//
// Concurrency: no shared state; each call blocks on the library store through the filter, so
// call it off the network threads. Failures of the store (DataStoreError) pass through.
class ProgrammingScheduler {
 public:
  using EngineSource = std::function<ShuffledMediaIterator::Engine()>;

  static constexpr double kTargetDuration = 86400.0;
  // One call places at most this many programmes (a library of near-zero durations must not make
  // a schedule without end); a schedule cut short is topped up by the next extension.
  static constexpr std::size_t kMaximumProgrammesPerCall = 50000;

  // `engines` gives the random engine of each shuffled iterator (tests pass seeded ones); by
  // default each is seeded from the operating system's random source.
  explicit ProgrammingScheduler(SQLiteDataStore& dataStore, EngineSource engines = {});

  std::vector<ProgramItem> generate24HourSchedule(const Channel& channel, Timestamp startTime);
  std::vector<ProgramItem> extendSchedule(const Channel& channel, const std::vector<ProgramItem>& currentSchedule,
                                          Timestamp currentTime);

  // The natural ("Finder") order the alphabetical channels play in: songs by artist, album, then
  // title (missing texts count as empty), everything else by title. Stable.
  static void sortAlphabetically(const Channel& channel, std::vector<ChannelMediaItem>& items);

 private:
  std::vector<ChannelMediaItem> items(const Channel& channel);
  ShuffledMediaIterator::Engine engine();
  // Places programmes from `cursor` while it is earlier than `limit`; returns how many.
  std::size_t fill(const Channel& channel, Timestamp& cursor, Timestamp limit, MediaIterator& iterator,
                   std::optional<ChannelMediaItem> previous, std::vector<ProgramItem>& out) const;
  std::size_t repeatOne(const Channel& channel, const ChannelMediaItem& item, Timestamp& cursor, Timestamp limit,
                        std::vector<ProgramItem>& out) const;

  SQLiteDataStore& dataStore_;
  EngineSource engines_;
  AppLogger logger_{"ProgrammingScheduler"};
};

}  // namespace marquelle
