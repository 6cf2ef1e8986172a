#pragma once

#include <vector>

#include "channels/Channel.h"
#include "logging/AppLogger.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {

// A music channel's songs: the store's channel song filter with the channel's genres, artists,
// albums and songs, and the song entries of its blacklist (film and episode entries play no part).
// Store failures (DataStoreError) pass through.
//
// Concurrency: no state of its own; the call blocks on the library store.
class MusicChannelMediaFilter {
 public:
  explicit MusicChannelMediaFilter(SQLiteDataStore& dataStore) : dataStore_(dataStore) {}

  std::vector<ChannelMediaItem> filterMedia(const Channel& channel);

 private:
  SQLiteDataStore& dataStore_;
  AppLogger logger_{"MusicChannelMediaFilter"};
};

}  // namespace marquelle
