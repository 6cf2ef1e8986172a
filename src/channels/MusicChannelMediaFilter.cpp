/*
 * Turns a music channel's selection and blacklist into one song query on the library store and
 * returns its result unchanged, logging the criteria counts before and the song count after.
 */
#include "channels/MusicChannelMediaFilter.h"

#include <fmt/format.h>

namespace marquelle {

std::vector<ChannelMediaItem> MusicChannelMediaFilter::filterMedia(const Channel& channel) {
  logger_.info(fmt::format("Filtering music for channel '{}': genres={}, artists={}, albums={}, songs={}", channel.name,
                           channel.genres.size(), channel.artistIds.size(), channel.albumIds.size(),
                           channel.songIds.size()));
  // The query takes bare numbers, so the type is checked here: a film entry numbered 7 must not
  // shut out song 7.
  std::vector<std::int64_t> blacklistSongIds;
  for (const auto& id : channel.blacklistIds) {
    if (id.type == ChannelMediaId::MediaType::song) {
      blacklistSongIds.push_back(id.mediaId);
    }
  }
  auto items = dataStore_.read().filterSongsForChannel(channel.genres, channel.artistIds, channel.albumIds,
                                                       channel.songIds, blacklistSongIds);
  logger_.info(fmt::format("   Found {} songs for channel '{}'", items.size(), channel.name));
  return items;
}

}  // namespace marquelle
