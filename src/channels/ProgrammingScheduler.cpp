/*
 * Turns a channel's filtered media into back-to-back programmes, either from scratch or onto the
 * end of what is still to play. Both public entry points fetch the items, sort them if the channel
 * is alphabetical, pick an iterator for the channel's order and hand it to fill, which moves a
 * cursor towards a target 24 hours on. Extension first drops finished programmes and finds where
 * the order left off. Each programme's end becomes the next one's start, which keeps the added
 * part free of gaps.
 */
#include "channels/ProgrammingScheduler.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "channels/ChannelMediaFilter.h"
#include "channels/MusicChannelMediaFilter.h"
#include "platform/Random.h"
#include "platform/Text.h"

namespace marquelle {

namespace {

Timestamp plusSeconds(Timestamp time, double seconds) { return time + std::chrono::duration<double>(seconds); }
double secondsBetween(Timestamp from, Timestamp to) { return (to - from).count(); }

// Each placement gets a fresh id, so repeated showings of one item stay distinct while sharing its
// mediaId. An item of zero duration gives a programme that ends where it starts.
ProgramItem programme(const Channel& channel, const ChannelMediaItem& item, Timestamp start) {
  ProgramItem result;
  result.id = makeUuidString();
  result.channelId = channel.id;
  result.mediaId = item.id;
  result.title = item.title;
  result.filePath = item.filePath;
  result.startTime = start;
  result.endTime = plusSeconds(start, item.durationSeconds);
  result.artistName = item.artistName;
  result.albumTitle = item.albumTitle;
  result.albumId = item.albumId;
  return result;
}

}  // namespace

ProgrammingScheduler::ProgrammingScheduler(SQLiteDataStore& dataStore, EngineSource engines)
    : dataStore_(dataStore), engines_(std::move(engines)) {}

ShuffledMediaIterator::Engine ProgrammingScheduler::engine() {
  if (engines_) {
    return engines_();
  }
  return ShuffledMediaIterator::Engine(std::random_device{}());
}

std::vector<ChannelMediaItem> ProgrammingScheduler::items(const Channel& channel) {
  if (channel.channelType == ChannelType::music) {
    return MusicChannelMediaFilter(dataStore_).filterMedia(channel);
  }
  return ChannelMediaFilter(dataStore_).filterMedia(channel);
}

void ProgrammingScheduler::sortAlphabetically(const Channel& channel, std::vector<ChannelMediaItem>& items) {
  if (channel.channelType == ChannelType::music) {
    std::stable_sort(items.begin(), items.end(), [](const ChannelMediaItem& a, const ChannelMediaItem& b) {
      // The first key that differs decides, so titles are compared only within one album of one
      // artist. Songs equal on all three keep the filter's order.
      if (int byArtist = text::naturalCompare(a.artistName.value_or(""), b.artistName.value_or("")); byArtist != 0) {
        return byArtist < 0;
      }
      if (int byAlbum = text::naturalCompare(a.albumTitle.value_or(""), b.albumTitle.value_or("")); byAlbum != 0) {
        return byAlbum < 0;
      }
      return text::naturalCompare(a.title, b.title) < 0;
    });
  } else {
    std::stable_sort(items.begin(), items.end(), [](const ChannelMediaItem& a, const ChannelMediaItem& b) {
      return text::naturalCompare(a.title, b.title) < 0;
    });
  }
}

// Advances the caller's cursor and tests it before each placement, so the last programme may run
// past the limit. With items of 5000 s and a limit 86400 s away, the 18th starts at 85000 and ends
// at 90000.
std::size_t ProgrammingScheduler::fill(const Channel& channel, Timestamp& cursor, Timestamp limit,
                                       MediaIterator& iterator, std::optional<ChannelMediaItem> previous,
                                       std::vector<ProgramItem>& out) const {
  std::size_t added = 0;
  while (cursor < limit) {
    // Items of zero duration leave the cursor where it is, so without this cap the loop might not
    // end.
    if (added == kMaximumProgrammesPerCall) {
      logger_.warning(fmt::format("Stopped after {} programs for channel: {}", added, channel.name));
      break;
    }
    // The iterator is told what plays just before: at first the caller's last programme, if there
    // is one, and then the item placed in the previous round.
    auto item = iterator.next(previous);
    if (!item) {
      break;
    }
    out.push_back(programme(channel, *item, cursor));
    cursor = out.back().endTime;
    previous = std::move(item);
    ++added;
  }
  return added;
}

std::size_t ProgrammingScheduler::repeatOne(const Channel& channel, const ChannelMediaItem& item, Timestamp& cursor,
                                            Timestamp limit, std::vector<ProgramItem>& out) const {
  SequentialMediaIterator iterator({item});
  return fill(channel, cursor, limit, iterator, std::nullopt, out);
}

std::vector<ProgramItem> ProgrammingScheduler::generate24HourSchedule(const Channel& channel, Timestamp startTime) {
  if (channel.channelType == ChannelType::photo) {
    logger_.info("Photo channels do not use ProgrammingScheduler");
    return {};
  }
  auto available = items(channel);
  if (available.empty()) {
    logger_.warning("No media available for channel: " + channel.name);
    return {};
  }
  if (channel.sortOrder == ChannelSortOrder::alphabetical) {
    sortAlphabetically(channel, available);
    logger_.info(fmt::format("Sorted {} items alphabetically for channel: {}", available.size(), channel.name));
  }
  const Timestamp end = plusSeconds(startTime, kTargetDuration);
  std::vector<ProgramItem> schedule;
  Timestamp cursor = startTime;
  if (available.size() == 1) {
    logger_.warning(fmt::format("Channel '{}' has only one available item - content will repeat", channel.name));
    repeatOne(channel, available.front(), cursor, end, schedule);
    return schedule;
  }
  logger_.info(fmt::format("Generating 24-hour schedule for channel: {} ({} items available, sort: {})", channel.name,
                           available.size(), sortOrderText(channel.sortOrder)));
  // Any order but random plays the list as it stands: sorted above for alphabetical, otherwise as
  // the filter returned it.
  if (channel.sortOrder == ChannelSortOrder::random) {
    ShuffledMediaIterator iterator(std::move(available), {}, engine());
    fill(channel, cursor, end, iterator, std::nullopt, schedule);
  } else {
    SequentialMediaIterator iterator(std::move(available));
    fill(channel, cursor, end, iterator, std::nullopt, schedule);
  }
  const auto hours = static_cast<long long>(secondsBetween(startTime, cursor) / 3600);
  logger_.info(fmt::format("Generated {} programs spanning {} hours for channel: {}", schedule.size(), hours,
                           channel.name));
  return schedule;
}

std::vector<ProgramItem> ProgrammingScheduler::extendSchedule(const Channel& channel,
                                                              const std::vector<ProgramItem>& currentSchedule,
                                                              Timestamp currentTime) {
  logger_.info(fmt::format("🔄 Extending schedule for '{}'", channel.name));
  logger_.info("   Current time: " + logDateText(currentTime));
  logger_.info(fmt::format("   Input schedule: {} programs", currentSchedule.size()));

  std::vector<ProgramItem> remaining;
  for (const auto& item : currentSchedule) {
    // A programme on air now is kept with its original start; one ending exactly now is dropped.
    if (item.endTime > currentTime) {
      remaining.push_back(item);
    }
  }
  logger_.info(fmt::format("   After removing past: {} programs", remaining.size()));

  const Timestamp target = plusSeconds(currentTime, kTargetDuration);
  // Relies on the stored schedule being in time order. If its last programme ends 23 hours from
  // now, one hour is left to fill; if everything has finished, filling starts at the current time.
  Timestamp lastEnd = remaining.empty() ? currentTime : remaining.back().endTime;
  logger_.info("   Target end time: " + logDateText(target) + " (24 hours from now)");
  logger_.info("   Last program ends: " + logDateText(lastEnd));
  // Returning here comes before the library query, so a schedule that is already long enough costs
  // no filter run.
  if (!(lastEnd < target)) {
    logger_.info("   ✅ Schedule already covers 24 hours, no extension needed");
    return remaining;
  }
  logger_.info(fmt::format("   Need to fill: {:.1f} hours", secondsBetween(lastEnd, target) / 3600));

  std::unordered_set<ChannelMediaId> scheduled;
  for (const auto& item : remaining) {
    scheduled.insert(item.mediaId);
  }

  if (channel.channelType == ChannelType::photo) {
    logger_.info("Photo channels do not use ProgrammingScheduler");
    return remaining;
  }
  auto available = items(channel);
  if (available.empty()) {
    logger_.warning("No media available for channel: " + channel.name);
    return remaining;
  }
  if (channel.sortOrder == ChannelSortOrder::alphabetical) {
    sortAlphabetically(channel, available);
  }
  // The position is looked up after sorting, because the rotation below counts from it. It stays
  // unset when nothing remains or the last item is no longer among the channel's media, and a
  // sequential channel then starts from the top.
  std::optional<std::size_t> previousIndex;
  if (!remaining.empty()) {
    const ChannelMediaId lastMediaId = remaining.back().mediaId;
    auto found = std::find_if(available.begin(), available.end(),
                              [&](const ChannelMediaItem& item) { return item.id == lastMediaId; });
    if (found != available.end()) {
      previousIndex = static_cast<std::size_t>(found - available.begin());
    }
  }
  // Copied out now because the list is rotated or moved into an iterator below.
  std::optional<ChannelMediaItem> previous;
  if (previousIndex) {
    previous = available[*previousIndex];
  }

  std::vector<ProgramItem> schedule = remaining;
  std::size_t added = 0;
  if (available.size() == 1) {
    added = repeatOne(channel, available.front(), lastEnd, target, schedule);
  } else if (channel.sortOrder == ChannelSortOrder::random) {
    ShuffledMediaIterator iterator(std::move(available), std::move(scheduled), engine());
    added = fill(channel, lastEnd, target, iterator, previous, schedule);
  } else {
    // With A, B, C, D and B last scheduled, the index is 1 and the list becomes C, D, A, B. If D
    // was last, the rotation point is the end, nothing changes and A follows.
    if (previousIndex) {
      // Carry on after the last scheduled item instead of starting again from the top.
      std::rotate(available.begin(), available.begin() + static_cast<std::ptrdiff_t>(*previousIndex + 1),
                  available.end());
    }
    SequentialMediaIterator iterator(std::move(available));
    added = fill(channel, lastEnd, target, iterator, previous, schedule);
  }
  logger_.info(fmt::format("   Generated: {} new programs", added));
  return schedule;
}

}  // namespace marquelle
