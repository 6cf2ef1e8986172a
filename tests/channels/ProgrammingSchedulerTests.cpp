/*
 * Checks how ProgrammingScheduler fills a day with programmes and how it later extends a schedule,
 * using films in a SQLite test library. Engines are made by a factory with a given seed, so a
 * random order can be repeated. Tests generate or extend a schedule at a fixed time, apply
 * expectContiguous for the rules a schedule has to keep, and then look at titles, counts and log
 * lines. Times are written as hours after one fixed midnight, so 29 means 05:00 on the next day.
 */
#include <gtest/gtest.h>

#include <set>

#include "ChannelLibraryFixture.h"
#include "channels/ProgrammingScheduler.h"
#include "support/LogCapture.h"

namespace marquelle::testing {
namespace {

using MediaType = ChannelMediaId::MediaType;

constexpr double kHour = 3600;
// 2026-12-14 00:00:00 UTC.
const Timestamp kMidnight = timestampFromSeconds(1797206400);

Timestamp at(double hours) { return kMidnight + std::chrono::duration<double>(hours * kHour); }
// Undoes at(): hoursOf(at(7.25)) is 7.25 up to rounding.
double hoursOf(Timestamp t) { return (t - kMidnight).count() / kHour; }

// Programmes in time order, each starting exactly where the previous one ends, all of one channel,
// every id a distinct UUID.
void expectContiguous(const std::vector<ProgramItem>& schedule, const Channel& channel) {
  // Counting distinct ids and comparing with the schedule's size at the end finds duplicates. An
  // empty schedule passes every check here, so a test that needs programmes has to check the size
  // itself.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    EXPECT_EQ(schedule[i].channelId, channel.id);
    EXPECT_LT(schedule[i].startTime, schedule[i].endTime);
    EXPECT_TRUE(canonicalUuid(schedule[i].id));
    ids.insert(schedule[i].id);
    if (i > 0) {
      // Compared without a tolerance: a start has to be the very value of the previous end, even
      // with fractional durations.
      EXPECT_EQ(schedule[i].startTime, schedule[i - 1].endTime) << "gap or overlap before programme " << i;
    }
  }
  EXPECT_EQ(ids.size(), schedule.size());
}

class Scheduler : public ChannelLibraryTest {
 protected:
  // Each call gives a new scheduler with a fresh engine, so an extension can learn what has played
  // only from the schedule it is handed.
  ProgrammingScheduler scheduler() {
    return ProgrammingScheduler(store(), [] { return ShuffledMediaIterator::Engine(11); });
  }

  Channel filmChannel(ChannelSortOrder order = ChannelSortOrder::random) {
    Channel c = channelNamed("Films", ChannelType::video);
    c.sortOrder = order;
    return c;
  }

  void addFilms(const std::vector<std::pair<std::string, double>>& films) {
    for (const auto& [title, seconds] : films) addFilm(title, std::nullopt, {}, {}, {seconds});
  }

  static std::vector<std::string> titles(const std::vector<ProgramItem>& schedule, std::size_t from = 0,
                                         std::size_t count = 100) {
    std::vector<std::string> result;
    // Stops at the end of the schedule, so a schedule that is too short gives a shorter list and a
    // readable mismatch.
    for (std::size_t i = from; i < schedule.size() && i < from + count; ++i) result.push_back(schedule[i].title);
    return result;
  }
};

TEST_F(Scheduler, GenerationCoversADayWithoutGaps) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, double>> films;
    std::size_t programmes;
    double lastEndHours;
    const char* logLine;
  };
  // Programmes are added until the day is covered, and the last may run past it. Fifty-minute
  // films: 86400 / 3000 is 28.8, so 29 are needed and they end at 24:10, which the log gives as 24
  // hours. Five-hour films: four reach 20:00, and the fifth ends at 25:00.
  const std::vector<Case> cases = {
      {"three of one hour", {{"A", kHour}, {"B", kHour}, {"C", kHour}}, 24, 24,
       "Generated 24 programs spanning 24 hours for channel: Films"},
      {"two of five hours", {{"A", 5 * kHour}, {"B", 5 * kHour}}, 5, 25,
       "Generated 5 programs spanning 25 hours for channel: Films"},
      {"fifty minutes", {{"A", 3000}, {"B", 3000}}, 29, 24 + 10.0 / 60,
       "Generated 29 programs spanning 24 hours for channel: Films"},
      {"one of two hours", {{"A", 2 * kHour}}, 12, 24,
       "Channel 'Films' has only one available item - content will repeat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database, so films of the previous case have to go or they would join
    // the channel's choice.
    raw().exec("DELETE FROM movies");
    raw().exec("DELETE FROM files");
    addFilms(c.films);
    // Created anew for each case, so that a line logged by an earlier one cannot satisfy the
    // check.
    LogCapture log;
    const Channel channel = filmChannel();
    const auto schedule = scheduler().generate24HourSchedule(channel, kMidnight);
    ASSERT_EQ(schedule.size(), c.programmes);
    EXPECT_EQ(schedule.front().startTime, kMidnight);
    EXPECT_NEAR(hoursOf(schedule.back().endTime), c.lastEndHours, 1e-9);
    expectContiguous(schedule, channel);
    EXPECT_TRUE(log.contains(c.logLine));
    // A channel with one film logs the message about repeats in place of this line.
    EXPECT_EQ(log.contains("Generating 24-hour schedule"), c.films.size() > 1);
  }
}

TEST_F(Scheduler, PhotoAndEmptyChannelsGetNoProgrammes) {
  LogCapture log;
  Channel photo = channelNamed("Slides", ChannelType::photo);
  EXPECT_TRUE(scheduler().generate24HourSchedule(photo, kMidnight).empty());
  EXPECT_TRUE(log.contains("Photo channels do not use ProgrammingScheduler"));

  Channel empty = filmChannel();
  EXPECT_TRUE(scheduler().generate24HourSchedule(empty, kMidnight).empty());
  EXPECT_TRUE(log.contains("No media available for channel: Films"));

  // Extension keeps what is still to come and adds nothing.
  ProgramItem past{"11111111-1111-4111-8111-111111111111", photo.id, {MediaType::movie, 1}, "Old", "/o", at(0), at(1)};
  ProgramItem future{"22222222-2222-4222-8222-222222222222", photo.id, {MediaType::movie, 2}, "New", "/n", at(1), at(3)};
  log.clear();
  // At 02:00 the first programme ended an hour ago. The second runs from 01:00 to 03:00, so it is
  // on air and stays: what counts is the end, not the start.
  EXPECT_EQ(scheduler().extendSchedule(photo, {past, future}, at(2)), std::vector<ProgramItem>{future});
  EXPECT_TRUE(log.contains("Photo channels do not use ProgrammingScheduler"));
  EXPECT_TRUE(log.contains("   After removing past: 1 programs"));
  future.channelId = empty.id;
  EXPECT_EQ(scheduler().extendSchedule(empty, {future}, at(2)), std::vector<ProgramItem>{future});
}

TEST_F(Scheduler, AlphabeticalOrderIsNaturalAndByArtistAlbumTitleForMusic) {
  auto song = [](std::optional<std::string> artist, std::optional<std::string> album, std::string title) {
    ChannelMediaItem item;
    item.title = std::move(title);
    item.artistName = std::move(artist);
    item.albumTitle = std::move(album);
    return item;
  };
  // "abba" stands before "ABBA" here because the two tie when case is ignored, and the result has
  // to show them in this same order. "Track 10" stands before "Track 2" so that sorting has to
  // swap them.
  std::vector<ChannelMediaItem> songs = {song("Björk", "Post", "Track 10"), song("Björk", "Post", "Track 2"),
                                         song("abba", "Gold", "Waterloo"),  song(std::nullopt, "Loose", "Z"),
                                         song("Björk", "Debut", "Venus"),   song("ABBA", "Gold", "Waterloo")};
  Channel music = channelNamed("Radio", ChannelType::music);
  ProgrammingScheduler::sortAlphabetically(music, songs);
  std::vector<std::string> order;
  for (const auto& s : songs) order.push_back(s.artistName.value_or("-") + "/" + s.albumTitle.value_or("") + "/" + s.title);
  EXPECT_EQ(order, (std::vector<std::string>{"-/Loose/Z", "abba/Gold/Waterloo", "ABBA/Gold/Waterloo",
                                              "Björk/Debut/Venus", "Björk/Post/Track 2", "Björk/Post/Track 10"}))
      << "missing artist first; equal keys keep the filter's order; numbers by value";

  std::vector<ChannelMediaItem> films = {song("Z", "Z", "Film 10"), song("A", "A", "film 9")};
  ProgrammingScheduler::sortAlphabetically(filmChannel(), films);
  // Plain byte order would put "Film 10" first, both for its capital letter and for the digit 1.
  EXPECT_EQ(films.front().title, "film 9") << "video channels sort by title alone";
}

TEST_F(Scheduler, ExtensionDropsThePastAndStartsAtTheLastEnd) {
  addFilms({{"A", kHour}, {"B", kHour}, {"C", kHour}});
  const Channel channel = filmChannel(ChannelSortOrder::alphabetical);
  const auto day = scheduler().generate24HourSchedule(channel, kMidnight);
  ASSERT_EQ(day.size(), 24u);

  // At 05:00 the programme that ends at 05:00 is over; the one ending at 06:00 stays.
  LogCapture log;
  // Five films are over at 05:00 and 19 remain, reaching 24:00. The schedule has to reach 29:00, a
  // day after now, so five more one-hour films are added.
  const auto extended = scheduler().extendSchedule(channel, day, at(5));
  EXPECT_EQ(extended.front(), day[5]);
  EXPECT_TRUE(std::equal(day.begin() + 5, day.end(), extended.begin())) << "kept programmes are unchanged";
  EXPECT_EQ(extended.size(), 19u + 5u);
  EXPECT_EQ(hoursOf(extended.back().endTime), 29);
  expectContiguous(extended, channel);
  EXPECT_TRUE(log.contains("   After removing past: 19 programs"));
  EXPECT_TRUE(log.contains("   Need to fill: 5.0 hours"));
  EXPECT_TRUE(log.contains("   Generated: 5 new programs"));
  EXPECT_TRUE(log.contains("   Current time: 2026-12-14 05:00:00 +0000"));

  // Already covered: the schedule comes back as it is.
  log.clear();
  // The last end, 29:00, is already exactly 24 hours ahead of 05:00, so nothing is missing.
  EXPECT_EQ(scheduler().extendSchedule(channel, extended, at(5)), extended);
  EXPECT_TRUE(log.contains("   ✅ Schedule already covers 24 hours, no extension needed"));

  // Empty schedule: the new programmes start exactly now and reach a day ahead.
  const auto fresh = scheduler().extendSchedule(channel, {}, at(7.25));
  EXPECT_EQ(fresh.front().startTime, at(7.25));
  // 7.25 + 24 = 31.25. The end may lie later, since whole programmes are added.
  EXPECT_GE(hoursOf(fresh.back().endTime), 31.25);
  EXPECT_EQ(fresh.front().title, "A") << "no previous item: from the top";
}

TEST_F(Scheduler, AlphabeticalExtensionCarriesOnAfterTheLastItem) {
  // Added out of order, so the order A to E below has to come from sorting by title.
  addFilms({{"E", kHour}, {"C", kHour}, {"A", kHour}, {"D", kHour}, {"B", kHour}});
  const Channel channel = filmChannel(ChannelSortOrder::alphabetical);
  const auto day = scheduler().generate24HourSchedule(channel, kMidnight);
  EXPECT_EQ(titles(day, 0, 7), (std::vector<std::string>{"A", "B", "C", "D", "E", "A", "B"}));
  // Keep the schedule up to a programme of C (02:00-03:00) and extend at 00:30.
  const std::vector<ProgramItem> upToC(day.begin(), day.begin() + 3);
  const auto extended = scheduler().extendSchedule(channel, upToC, at(0.5));
  // Skips the three kept programmes. The first new one is D, the film after C, and after E the
  // order wraps round to A.
  EXPECT_EQ(titles(extended, 3, 7), (std::vector<std::string>{"D", "E", "A", "B", "C", "D", "E"}));
  expectContiguous(extended, channel);

  // The last item left the channel: start from the top.
  ProgramItem gone = upToC.back();
  // Only the media id changes and the title is still "C", so this also shows that the place in the
  // order is found by id. With no film 9999 in the library, there is no place to carry on from.
  gone.mediaId = {MediaType::movie, 9999};
  const auto restarted = scheduler().extendSchedule(channel, {upToC[0], upToC[1], gone}, at(0.5));
  EXPECT_EQ(titles(restarted, 3, 2), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Scheduler, RandomExtensionPlaysUnscheduledItemsFirstAndNeverRepeatsTheLast) {
  addFilms({{"A", kHour}, {"B", kHour}, {"C", kHour}, {"D", kHour}, {"E", kHour}});
  const Channel channel = filmChannel(ChannelSortOrder::random);
  // Ten seeds, so that the rule does not rest on one lucky order.
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    ProgrammingScheduler seeded(store(), [seed] { return ShuffledMediaIterator::Engine(seed); });
    const auto day = seeded.generate24HourSchedule(channel, kMidnight);
    // Keep two programmes (A-B-ish), extend: the three others come before those two again.
    const std::vector<ProgramItem> kept(day.begin(), day.begin() + 2);
    // At 00:30 neither kept programme is over, so both stay as entries 0 and 1. Three of the five
    // films are then unscheduled, and they have to take entries 2 to 4 in whatever order the seed
    // gives.
    const auto extended = seeded.extendSchedule(channel, kept, at(0.5));
    expectContiguous(extended, channel);
    const std::set<std::string> scheduled{kept[0].title, kept[1].title};
    EXPECT_NE(extended[2].title, kept[1].title);
    for (std::size_t i = 2; i < 5; ++i) {
      EXPECT_FALSE(scheduled.contains(extended[i].title)) << "seed " << seed << " programme " << i;
    }
  }
}

TEST_F(Scheduler, RepeatedHourlyExtensionsStayContiguous) {
  // These lengths do not divide an hour, so the hourly passes fall at varying points within
  // programmes, and the half second tests that ends and starts still match exactly.
  addFilms({{"A", 2700}, {"B", 4000}, {"C", 1234.5}, {"D", 6000}});
  for (auto order : {ChannelSortOrder::random, ChannelSortOrder::alphabetical}) {
    const Channel channel = filmChannel(order);
    auto schedule = scheduler().generate24HourSchedule(channel, at(0.1));
    // Thirty hours go past the first day. That day ends before 26:00, as the longest film is 6000
    // seconds, so in the last passes only programmes added by extensions remain.
    for (int hour = 1; hour <= 30; ++hour) {
      const Timestamp now = at(0.1 + hour);
      const auto before = schedule;
      schedule = scheduler().extendSchedule(channel, schedule, now);
      expectContiguous(schedule, channel);
      ASSERT_FALSE(schedule.empty());
      EXPECT_LE(schedule.front().startTime, now) << "the programme on air stays";
      EXPECT_GT(schedule.front().endTime, now);
      EXPECT_GE(schedule.back().endTime, now + std::chrono::duration<double>(24 * kHour));
      // What was already scheduled and not over is kept as it was.
      auto firstKept = std::find(before.begin(), before.end(), schedule.front());
      ASSERT_NE(firstKept, before.end());
      EXPECT_TRUE(std::equal(firstKept, before.end(), schedule.begin()));
    }
  }
}

TEST_F(Scheduler, OneItemRepeatsOnExtension) {
  addFilms({{"Only", 2 * kHour}});
  const Channel channel = filmChannel();
  LogCapture log;
  // Starting from an empty schedule at 01:00, a day takes twelve films of two hours. With a single
  // film, the rule against playing the last one again has to give way.
  const auto extended = scheduler().extendSchedule(channel, {}, at(1));
  EXPECT_EQ(extended.size(), 12u);
  expectContiguous(extended, channel);
  EXPECT_TRUE(log.contains("   Generated: 12 new programs"));
}

TEST_F(Scheduler, StoreFailuresPassThrough) {
  addFilms({{"A", kHour}, {"B", kHour}});
  raw().exec("DROP TABLE movie_files");
  const Channel channel = filmChannel();
  // A failed query has to reach the caller as an exception. An empty schedule would look the same
  // as a channel without media.
  EXPECT_THROW(scheduler().generate24HourSchedule(channel, kMidnight), DataStoreError);
  EXPECT_THROW(scheduler().extendSchedule(channel, {}, kMidnight), DataStoreError);
}

TEST_F(Scheduler, TinyDurationsCannotMakeAnEndlessSchedule) {
  // At 0.01 seconds each, a day would take 8,640,000 programmes. The limit stops at 50000, which
  // cover about 500 seconds.
  addFilms({{"Blip", 0.01}, {"Blop", 0.01}});
  const Channel channel = filmChannel(ChannelSortOrder::alphabetical);
  LogCapture log;
  const auto schedule = scheduler().generate24HourSchedule(channel, kMidnight);
  EXPECT_EQ(schedule.size(), ProgrammingScheduler::kMaximumProgrammesPerCall);
  // The shortened schedule keeps the same rules; it only ends early.
  expectContiguous(schedule, channel);
  EXPECT_TRUE(log.contains("Stopped after 50000 programs for channel: Films"));
}

}  // namespace
}  // namespace marquelle::testing
