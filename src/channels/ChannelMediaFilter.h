#pragma once

#include <vector>

#include "channels/Channel.h"
#include "logging/AppLogger.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

// Turns a video channel's definition into its playable items: one item per usable media file of
// every film and episode that meets all of the channel's non-empty criteria (titles, genres, cast,
// ratings), films first, then the blacklist removed. Store failures (DataStoreError) pass through
// and no partial list is returned.
//
// Concurrency: no state of its own; the calls block on the library store, so run them off the
// network threads.
class ChannelMediaFilter {
 public:
  explicit ChannelMediaFilter(SQLiteDataStore& dataStore) : dataStore_(dataStore) {}

  std::vector<ChannelMediaItem> filterMedia(const Channel& channel);
  std::vector<ChannelMediaItem> filterMovies(const Channel& channel);
  std::vector<ChannelMediaItem> filterEpisodes(const Channel& channel);

 private:
  SQLiteDataStore& dataStore_;
  AppLogger logger_{"ChannelMediaFilter"};
};

// A duration as the filter's warnings write it: the shortest text that reads back as the same
// double, whole values with ".0" ("90000.0", "86400.5").
std::string durationText(double seconds);

}  // namespace marquelle
