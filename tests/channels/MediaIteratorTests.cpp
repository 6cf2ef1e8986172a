/*
 * Checks the two iterators that choose what a channel plays next, one in list order and one
 * shuffled. The caller passes in the item played before, and the iterator uses it to avoid
 * repeating an id or, in the shuffled one, a show or artist. Small builders make the items, and
 * draw() plays the caller's part by feeding each result into the next call. Shuffled tests run
 * over many fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "channels/MediaIterator.h"

namespace marquelle::testing {
namespace {

using MediaType = ChannelMediaId::MediaType;

// Two films built with the same number share an id; tests change filePath afterwards to get a
// second file of one film.
ChannelMediaItem film(std::int64_t id, std::string title = {}) {
  ChannelMediaItem item;
  item.id = {MediaType::movie, id};
  item.title = title.empty() ? "Film " + std::to_string(id) : title;
  item.filePath = "/f/" + std::to_string(id) + ".mkv";
  item.durationSeconds = 3600;
  return item;
}

ChannelMediaItem episodeOf(std::int64_t show, std::int64_t id) {
  ChannelMediaItem item;
  item.id = {MediaType::episode, id};
  item.title = "Episode " + std::to_string(id);
  item.durationSeconds = 1500;
  item.showId = show;
  return item;
}

ChannelMediaItem songBy(std::int64_t artist, std::int64_t id) {
  ChannelMediaItem item;
  item.id = {MediaType::song, id};
  item.title = "Song " + std::to_string(id);
  item.durationSeconds = 200;
  item.artistId = artist;
  return item;
}

ShuffledMediaIterator::Engine seeded(std::uint64_t seed) { return ShuffledMediaIterator::Engine(seed); }

// Draws `count` items, each time passing the one drawn before.
std::vector<ChannelMediaItem> draw(MediaIterator& iterator, std::size_t count,
                                   std::optional<ChannelMediaItem> previous = std::nullopt) {
  std::vector<ChannelMediaItem> drawn;
  for (std::size_t i = 0; i < count; ++i) {
    auto item = iterator.next(previous);
    // An iterator without items ends the draw early, so the result can be shorter than count.
    if (!item) break;
    drawn.push_back(*item);
    previous = item;
  }
  return drawn;
}

std::vector<std::int64_t> ids(const std::vector<ChannelMediaItem>& items) {
  std::vector<std::int64_t> result;
  for (const auto& item : items) result.push_back(item.id.mediaId);
  return result;
}

TEST(MediaIterators, EmptyAndSingleLists) {
  SequentialMediaIterator emptySequential({});
  ShuffledMediaIterator emptyShuffled({}, {}, seeded(1));
  EXPECT_FALSE(emptySequential.next(std::nullopt));
  EXPECT_FALSE(emptyShuffled.next(film(1)));

  const auto only = film(5);
  SequentialMediaIterator sequential({only});
  ShuffledMediaIterator shuffled({only}, {}, seeded(1));
  // With a single item there is nothing else to choose, so it comes back even when it is also the
  // previous one.
  for (const auto& previous : {std::optional<ChannelMediaItem>{}, std::optional<ChannelMediaItem>{only}}) {
    EXPECT_EQ(sequential.next(previous), only);
    EXPECT_EQ(shuffled.next(previous), only);
  }
  // Two draws have been made and the index is still 0: a list of one item does not advance.
  EXPECT_EQ(sequential.currentIndex(), 0);
}

TEST(SequentialIterator, PlaysInOrderAndWraps) {
  SequentialMediaIterator iterator({film(1), film(2), film(3)});
  std::vector<std::int64_t> indexes;
  std::vector<std::int64_t> got;
  for (int i = 0; i < 5; ++i) {
    got.push_back(iterator.next(std::nullopt)->id.mediaId);
    indexes.push_back(iterator.currentIndex());
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3, 1, 2}));
  // The index is the place after the item just drawn. After the last of three it rests at 3, and
  // the wrap happens on the next call, which leaves it at 1.
  EXPECT_EQ(indexes, (std::vector<std::int64_t>{1, 2, 3, 1, 2}));
}

TEST(SequentialIterator, NeverRepeatsTheSameIdBackToBack) {
  // Two files of one film (A, A'), then B: after A the second file is skipped.
  auto a = film(1);
  auto aPrime = film(1);
  aPrime.filePath = "/f/1-part2.mkv";
  // A is drawn first, A' shares its id and is passed over for B, and then the list wraps to A
  // again. As long as the previous item is passed in, the second file is not reached.
  SequentialMediaIterator twoFiles({a, aPrime, film(2)});
  EXPECT_EQ(ids(draw(twoFiles, 6)), (std::vector<std::int64_t>{1, 2, 1, 2, 1, 2}));

  // The candidate matching the previous item was the last one: the first item comes instead.
  SequentialMediaIterator wrap({film(1), film(2), film(3)});
  // Two draws bring the index to 2, so film 3 is the next candidate. Passing film 3 as the
  // previous item rejects it, and the search wraps to film 1.
  wrap.next(std::nullopt);
  wrap.next(std::nullopt);
  EXPECT_EQ(wrap.next(film(3))->id.mediaId, 1);
  EXPECT_EQ(wrap.currentIndex(), 1);
}

TEST(ShuffledIterator, SameSeedSameOrderAndEveryCycleIsAPermutation) {
  std::vector<ChannelMediaItem> items;
  for (int i = 1; i <= 8; ++i) items.push_back(film(i));
  ShuffledMediaIterator first(items, {}, seeded(42));
  ShuffledMediaIterator second(items, {}, seeded(42));
  const auto a = draw(first, 40);
  EXPECT_EQ(a, draw(second, 40));
  // 40 draws from 8 items make five full cycles, and each must hold all eight ids.
  for (std::size_t cycle = 0; cycle + 8 <= a.size(); cycle += 8) {
    std::set<std::int64_t> seen;
    for (std::size_t i = cycle; i < cycle + 8; ++i) seen.insert(a[i].id.mediaId);
    EXPECT_EQ(seen.size(), 8u) << "cycle at " << cycle;
  }
  // Also covers the seams between cycles, such as draws 7 and 8, where two separate shuffles meet.
  for (std::size_t i = 1; i < a.size(); ++i) EXPECT_NE(a[i].id, a[i - 1].id) << "at " << i;
}

TEST(ShuffledIterator, DeprioritisedIdsEndTheFirstCycleOnly) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    ShuffledMediaIterator iterator({film(1), film(2), film(3)}, {ChannelMediaId{MediaType::movie, 2}}, seeded(seed));
    // The first cycle is already shuffled when the iterator is built, so it can be read before any
    // draw.
    const auto firstCycle = ids(iterator.currentShuffle());
    EXPECT_EQ(firstCycle.back(), 2) << "seed " << seed;
    EXPECT_EQ(std::set<std::int64_t>(firstCycle.begin(), firstCycle.end()), (std::set<std::int64_t>{1, 2, 3}));
  }
  // Later cycles are plain shuffles: over many seeds, B also starts a second cycle sometimes.
  bool bLeadsALaterCycle = false;
  // If each film leads equally often, one seed misses with a chance of 2 in 3, and 50 seeds in a
  // row almost never do. The loop stops at the first hit.
  for (std::uint64_t seed = 0; seed < 50 && !bLeadsALaterCycle; ++seed) {
    ShuffledMediaIterator iterator({film(1), film(2), film(3)}, {ChannelMediaId{MediaType::movie, 2}}, seeded(seed));
    draw(iterator, 3);
    iterator.next(std::nullopt);  // the first of the second cycle, with no previous to avoid
    bLeadsALaterCycle = iterator.currentShuffle().front().id.mediaId == 2;
  }
  EXPECT_TRUE(bLeadsALaterCycle);
}

TEST(ShuffledIterator, KeepsShowsAndArtistsApartUnlessTheChannelHasOnlyOne) {
  struct Case {
    const char* what;
    std::vector<ChannelMediaItem> items;
    bool singleShow;
    bool singleArtist;
    bool neighboursMayShare;  // same show / artist allowed back to back
  };
  std::vector<ChannelMediaItem> twoShows, oneShow, twoArtists, oneArtist;
  // i % 2 alternates the show or artist, giving two items to each, so an order without equal
  // neighbours exists.
  for (int i = 0; i < 4; ++i) {
    twoShows.push_back(episodeOf(100 + i % 2, i + 1));
    oneShow.push_back(episodeOf(100, i + 1));
    twoArtists.push_back(songBy(7 + i % 2, i + 1));
    oneArtist.push_back(songBy(7, i + 1));
  }
  const std::vector<Case> cases = {
      {"two shows", twoShows, false, false, false},
      {"one show", oneShow, true, false, true},
      {"two artists", twoArtists, false, false, false},
      {"one artist", oneArtist, false, true, true},
  };
  for (const auto& c : cases) {
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
      ShuffledMediaIterator iterator(c.items, {}, seeded(seed));
      EXPECT_EQ(iterator.isSingleShowChannel(), c.singleShow) << c.what;
      EXPECT_EQ(iterator.isSingleArtistChannel(), c.singleArtist) << c.what;
      const auto drawn = draw(iterator, 30);
      bool shared = false;
      for (std::size_t i = 1; i < drawn.size(); ++i) {
        EXPECT_NE(drawn[i].id, drawn[i - 1].id) << c.what;
        // The first test of each pair matters: two empty optionals compare equal, so songs would
        // otherwise count as sharing a show.
        shared = shared || (drawn[i].showId && drawn[i].showId == drawn[i - 1].showId) ||
                 (drawn[i].artistId && drawn[i].artistId == drawn[i - 1].artistId);
      }
      if (!c.neighboursMayShare) {
        EXPECT_FALSE(shared) << c.what << " seed " << seed;
      }
    }
  }
}

// Nine songs belong to artist 1 and one, with id 10, to artist 2. The previous song has id 99,
// which is not in the list, so only its artist can rule out candidates.
TEST(ShuffledIterator, ALoneOtherArtistIsPlayedNextWhenStillInTheCycle) {
  std::vector<ChannelMediaItem> items;
  for (int i = 1; i <= 9; ++i) items.push_back(songBy(1, i));
  items.push_back(songBy(2, 10));
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    ShuffledMediaIterator iterator(items, {}, seeded(seed));
    const auto& cycle = iterator.currentShuffle();
    const auto yAt = static_cast<std::size_t>(
        std::find_if(cycle.begin(), cycle.end(), [](const auto& item) { return item.id.mediaId == 10; }) -
        cycle.begin());
    // When the lone song already leads the cycle it is drawn in turn, and there is no reaching
    // forward to check.
    if (yAt == 0) continue;
    // After a song of artist 1, the iterator reaches forward for Y's song.
    EXPECT_EQ(iterator.next(songBy(1, 99))->id.mediaId, 10) << "seed " << seed;
    // The index lands just past the place where the song stood: found at 4, it moves from 0 to 5.
    EXPECT_EQ(iterator.currentIndex(), static_cast<std::int64_t>(yAt + 1));
  }
}

TEST(ShuffledIterator, EverythingConflictingStillYieldsAnItem) {
  // Two files of one film: every candidate has the previous item's id.
  auto a = film(1);
  auto aPrime = film(1);
  aPrime.filePath = "/f/other.mkv";
  ShuffledMediaIterator iterator({a, aPrime}, {}, seeded(3));
  for (int i = 0; i < 5; ++i) {
    auto item = iterator.next(a);
    ASSERT_TRUE(item);
    // Only ids are compared, since either of the two files may come. A repeat is preferred to
    // returning nothing.
    EXPECT_EQ(item->id, a.id);
  }
}

TEST(ShuffledIterator, ANewCycleDoesNotStartWithThePreviousItem) {
  for (std::uint64_t seed = 0; seed < 30; ++seed) {
    ShuffledMediaIterator iterator({film(1), film(2), film(3)}, {}, seeded(seed));
    // Uses up the first cycle, so the next call has to start a new one. With three different ids
    // there is another film to lead it.
    const auto cycle = draw(iterator, 3);
    const auto next = iterator.next(cycle.back());
    EXPECT_NE(next->id, cycle.back().id) << "seed " << seed;
  }
}

}  // namespace
}  // namespace marquelle::testing
