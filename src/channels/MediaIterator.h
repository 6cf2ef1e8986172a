#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "store/ChannelMediaItem.h"

namespace marquelle {

// Chooses, programme after programme, the item a schedule places next. `previous` is the item
// placed just before (none at the start of a schedule). Returns none only for an empty list.
// Iterators are plain values owned by one schedule build; they need no locking.
class MediaIterator {
 public:
  virtual ~MediaIterator() = default;
  virtual std::optional<ChannelMediaItem> next(const std::optional<ChannelMediaItem>& previous) = 0;
};

// Plays the list in the order given, over and over; an item never follows one with the same id
// (the candidate is skipped once).
class SequentialMediaIterator final : public MediaIterator {
 public:
  explicit SequentialMediaIterator(std::vector<ChannelMediaItem> items);
  std::optional<ChannelMediaItem> next(const std::optional<ChannelMediaItem>& previous) override;
  std::int64_t currentIndex() const { return currentIndex_; }

 private:
  std::vector<ChannelMediaItem> allItems_;
  std::int64_t currentIndex_ = 0;
};

// Plays the list in shuffled cycles. Neither the same item, nor (unless every item is of one show
// or one artist) two episodes of one show or two songs of one artist follow each other when the
// cycle allows it. Deprioritised ids go to the end of the first cycle only.
//
// The random source is the operating system's unless a test passes a seeded engine.
class ShuffledMediaIterator final : public MediaIterator {
 public:
  using Engine = std::mt19937_64;

  ShuffledMediaIterator(std::vector<ChannelMediaItem> items, std::unordered_set<ChannelMediaId> deprioritizedIds,
                        Engine engine = Engine(std::random_device{}()));
  std::optional<ChannelMediaItem> next(const std::optional<ChannelMediaItem>& previous) override;

  const std::vector<ChannelMediaItem>& currentShuffle() const { return currentShuffle_; }
  std::int64_t currentIndex() const { return static_cast<std::int64_t>(currentIndex_); }
  bool isSingleShowChannel() const { return isSingleShowChannel_; }
  bool isSingleArtistChannel() const { return isSingleArtistChannel_; }

 private:
  bool conflicts(const ChannelMediaItem& candidate, const ChannelMediaItem& previous) const;
  void shuffle(std::vector<ChannelMediaItem>& items);
  void reshuffle(const std::optional<ChannelMediaItem>& previous);

  std::vector<ChannelMediaItem> allItems_;
  std::vector<ChannelMediaItem> currentShuffle_;
  std::size_t currentIndex_ = 0;
  std::unordered_set<ChannelMediaId> usedIdsInCycle_;
  std::unordered_set<ChannelMediaId> deprioritizedIds_;
  bool isSingleShowChannel_ = false;
  bool isSingleArtistChannel_ = false;
  Engine engine_;
};

}  // namespace marquelle
