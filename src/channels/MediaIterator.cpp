/*
 * Picks the next item of a schedule, in list order or in shuffled cycles, given the item placed
 * just before. The sequential iterator is a wrapping cursor that steps over one repeat. The
 * shuffled one deals from a permuted copy of the list and makes a new permutation when the cursor
 * reaches the end or nothing left in the cycle fits. Spacing depends on the caller passing the
 * item it really placed last. Lists of none or one item are answered without touching the cursor.
 */
#include "channels/MediaIterator.h"

#include <set>
#include <utility>

namespace marquelle {

SequentialMediaIterator::SequentialMediaIterator(std::vector<ChannelMediaItem> items) : allItems_(std::move(items)) {}

std::optional<ChannelMediaItem> SequentialMediaIterator::next(const std::optional<ChannelMediaItem>& previous) {
  const auto count = static_cast<std::int64_t>(allItems_.size());
  if (count == 0) {
    return std::nullopt;
  }
  if (count == 1) {
    return allItems_.front();
  }
  // The cursor may rest at count after the last item and wraps here: with three items and a cursor
  // of 3, index becomes 0 and the cursor 1.
  std::int64_t index = currentIndex_ >= count ? 0 : currentIndex_;
  currentIndex_ = index + 1;
  // For items A, B, C with the cursor at 0 and A placed before, the answer is B and the cursor
  // moves to 2.
  if (previous && allItems_[static_cast<std::size_t>(index)].id == previous->id) {
    index = currentIndex_ >= count ? 0 : currentIndex_;
    currentIndex_ = index + 1;
  }
  return allItems_[static_cast<std::size_t>(index)];
}

namespace {

// True when at least one item has the field, every item has it and all hold one value.
template <typename Field>
bool allShareOne(const std::vector<ChannelMediaItem>& items, Field field) {
  std::set<std::int64_t> values;
  for (const auto& item : items) {
    const auto& value = item.*field;
    if (!value) {
      return false;
    }
    values.insert(*value);
  }
  return values.size() == 1;
}

}  // namespace

ShuffledMediaIterator::ShuffledMediaIterator(std::vector<ChannelMediaItem> items,
                                             std::unordered_set<ChannelMediaId> deprioritizedIds, Engine engine)
    : allItems_(std::move(items)), deprioritizedIds_(std::move(deprioritizedIds)), engine_(engine) {
  // If all items share a show or artist, that rule would make every candidate conflict and force a
  // reshuffle on each call, so these flags switch it off.
  isSingleShowChannel_ = allShareOne(allItems_, &ChannelMediaItem::showId);
  isSingleArtistChannel_ = allShareOne(allItems_, &ChannelMediaItem::artistId);
  if (deprioritizedIds_.empty()) {
    currentShuffle_ = allItems_;
    shuffle(currentShuffle_);
  } else {
    // Each group is shuffled by itself before joining, so deprioritised items stay behind the
    // others but still come in random order.
    std::vector<ChannelMediaItem> fresh;
    std::vector<ChannelMediaItem> scheduled;
    for (const auto& item : allItems_) {
      (deprioritizedIds_.contains(item.id) ? scheduled : fresh).push_back(item);
    }
    shuffle(fresh);
    shuffle(scheduled);
    currentShuffle_ = std::move(fresh);
    currentShuffle_.insert(currentShuffle_.end(), scheduled.begin(), scheduled.end());
  }
}

// An absent show or artist matches nothing, so two items without one do not conflict on that
// ground.
bool ShuffledMediaIterator::conflicts(const ChannelMediaItem& candidate, const ChannelMediaItem& previous) const {
  if (candidate.id == previous.id) {
    return true;
  }
  if (!isSingleShowChannel_ && candidate.showId && previous.showId && *candidate.showId == *previous.showId) {
    return true;
  }
  return !isSingleArtistChannel_ && candidate.artistId && previous.artistId &&
         *candidate.artistId == *previous.artistId;
}

void ShuffledMediaIterator::shuffle(std::vector<ChannelMediaItem>& items) {
  if (items.size() < 2) {
    return;
  }
  for (std::size_t j = 0; j + 1 < items.size(); ++j) {
    // The range includes j itself, so an item may keep its place; leaving j out would make some
    // orders impossible.
    std::uniform_int_distribution<std::size_t> draw(j, items.size() - 1);
    const std::size_t k = draw(engine_);
    if (k != j) {
      std::swap(items[j], items[k]);
    }
  }
}

void ShuffledMediaIterator::reshuffle(const std::optional<ChannelMediaItem>& previous) {
  usedIdsInCycle_.clear();
  deprioritizedIds_.clear();
  currentShuffle_ = allItems_;
  shuffle(currentShuffle_);
  currentIndex_ = 0;
  if (previous && currentShuffle_.size() >= 2 && conflicts(currentShuffle_[0], *previous)) {
    // If the first item that fits is at 3, it trades places with 0; if none fits, 0 and 1 trade
    // places.
    std::size_t swapWith = 1;
    for (std::size_t j = 1; j < currentShuffle_.size(); ++j) {
      if (!conflicts(currentShuffle_[j], *previous)) {
        swapWith = j;
        break;
      }
    }
    std::swap(currentShuffle_[0], currentShuffle_[swapWith]);
  }
}

std::optional<ChannelMediaItem> ShuffledMediaIterator::next(const std::optional<ChannelMediaItem>& previous) {
  if (allItems_.empty()) {
    return std::nullopt;
  }
  if (allItems_.size() == 1) {
    return allItems_.front();
  }
  if (currentIndex_ >= currentShuffle_.size()) {
    reshuffle(previous);
  }
  const std::size_t i = currentIndex_;
  std::size_t chosen = i;
  currentIndex_ = i + 1;
  // A jump ahead gives up the items passed over for this cycle: with the cursor at 2 and the first
  // fit at 4, item 4 is returned and the cursor becomes 5.
  if (previous && currentShuffle_.size() >= 2 && conflicts(currentShuffle_[i], *previous)) {
    bool found = false;
    for (std::size_t j = i + 1; j < currentShuffle_.size(); ++j) {
      if (!conflicts(currentShuffle_[j], *previous)) {
        chosen = j;
        currentIndex_ = j + 1;
        found = true;
        break;
      }
    }
    if (!found) {
      currentIndex_ = currentShuffle_.size();
      reshuffle(previous);
      // Position 0 is handed out now, so the cursor must leave the 0 set by reshuffle, or the next
      // call would look at the same item again.
      chosen = 0;
      currentIndex_ = 1;
    }
  }
  const ChannelMediaItem& result = currentShuffle_[chosen];
  usedIdsInCycle_.insert(result.id);
  return result;
}

}  // namespace marquelle
