/*
 * Pins down the exact strings and lists that the channel text helpers return, with no window or
 * channel manager involved. The first tests cover name order, trimming and the one-line filter
 * summary of a Channel. The chip tests then follow typed text through its stages: filtered offers
 * candidates, submit and remove change the caller's list in place, and highlightParts splits a
 * candidate for display. Matching and adding strip the text first, while highlighting takes it as
 * typed.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "ui/ChannelText.h"

namespace marquelle::ui {
namespace {

TEST(ChannelTextTest, NamesSortLikeTheFileBrowser) {
  QStringList names = {"Channel 10", "channel 2", "Channel 1", "b", "A", "Channel 02"};
  sortNaturally(names);
  // Digit runs compare as numbers, so 2 comes before 10, and case does not separate "b" from
  // "Channel 1".
  EXPECT_EQ(names, (QStringList{"A", "b", "Channel 1", "channel 2", "Channel 02", "Channel 10"}));
}

TEST(ChannelTextTest, TrimmingRemovesOnlySpacesAndTabs) {
  EXPECT_EQ(trimSpacesAndTabs(" \t name \t"), "name");
  // Newlines stay, which QString::trimmed() would have removed.
  EXPECT_EQ(trimSpacesAndTabs("\nname\n"), "\nname\n");
  EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
}

TEST(ChannelTextTest, SummariesByType) {
  // A channel without filters takes everything of its kind; one narrowed only by what the summary
  // leaves out does not say so.
  Channel video;
  EXPECT_EQ(filterSummary(video), "All media");
  Channel music;
  music.channelType = ChannelType::music;
  EXPECT_EQ(filterSummary(music), "All music");
  for (const auto& narrow : std::vector<std::function<void(Channel&)>>{
           [](Channel& c) { c.movieTitles = {"Heat"}; }, [](Channel& c) { c.showTitles = {"Lost"}; },
           [](Channel& c) { c.movieRatings = {MovieRating::r}; }, [](Channel& c) { c.tvRatings = {TVRating::tvMA}; },
           [](Channel& c) { c.includeMovies = false; }, [](Channel& c) { c.includeShows = false; }}) {
    // A fresh channel for each setter, so every filter is tested on its own.
    Channel narrowed;
    narrow(narrowed);
    EXPECT_EQ(filterSummary(narrowed), "Chosen titles, ratings or kinds");
  }

  video.genres = {"Drama", "Crime"};
  video.actors = {"Al Pacino"};
  video.mediaPaths = {"/a", "/b"};
  video.movieTitles = {"Heat"};  // titles are not part of the summary
  EXPECT_EQ(filterSummary(video), "Genres: Drama, Crime \u2022 Actors: Al Pacino \u2022 2 explicit path(s)");

  music.genres = {"Jazz", "Blues"};
  music.artistIds = {1, 2, 3};
  EXPECT_EQ(filterSummary(music), "Genres: Jazz, Blues \u2022 3 artist(s)");

  Channel photo;
  photo.channelType = ChannelType::photo;
  photo.mediaPaths = {"/pics"};
  // The interval is cut to whole seconds, not rounded: 7.9 gives 7s.
  photo.slideInterval = 7.9;
  EXPECT_EQ(filterSummary(photo), "1 folder(s) \u2022 7s interval");
  photo.mediaPaths.clear();
  photo.albumIdentifiers = {"A", "B"};
  // Infinity has no integer value and converting it directly is undefined in C++, so the summary
  // must give 0s.
  photo.slideInterval = std::numeric_limits<double>::infinity();
  EXPECT_EQ(filterSummary(photo), "2 album(s) \u2022 0s interval");
}

TEST(ChipSelectionTest, SuggestionsUseTheStrippedTextAndSkipChosenValues) {
  const QStringList available = {"Alien", "Aliens", "alien nation", "Heat"};
  struct Case {
    const char* text;
    QStringList selected;
    QStringList expected;
  };
  // Blank text offers nothing rather than the whole list, and a chosen "Aliens" drops out while
  // "Alien" stays.
  const Case cases[] = {
      {"ALIEN", {}, {"Alien", "Aliens", "alien nation"}},
      {" alien\t", {}, {"Alien", "Aliens", "alien nation"}},
      {"   ", {}, {}},
      {"alien", {"Aliens"}, {"Alien", "alien nation"}},
      {"zzz", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChipSelection::filtered(available, c.selected, c.text), c.expected) << c.text;
  }
}

TEST(ChipSelectionTest, ReturnAddsTheCandidatesSpellingOrTheTypedText) {
  QStringList available;
  // Makes "Film 00" to "Film 24", so the title submitted below is the last of 25.
  for (int i = 0; i < 25; ++i) available << QStringLiteral("Film %1").arg(i, 2, 10, QChar(u'0'));
  QStringList selected;
  // An equal candidate beyond the ten shown is still found.
  EXPECT_TRUE(ChipSelection::submit(selected, available, " film 24 "));
  EXPECT_EQ(selected, QStringList{"Film 24"});
  EXPECT_FALSE(ChipSelection::submit(selected, available, "Film 24"));  // already chosen
  EXPECT_FALSE(ChipSelection::submit(selected, available, " \t"));
  EXPECT_TRUE(ChipSelection::submit(selected, available, " Not Listed "));
  EXPECT_EQ(selected, (QStringList{"Film 24", "Not Listed"}));
  // submit refuses duplicates, so one is put in by hand to show that remove takes out both copies.
  selected << "Film 24";
  EXPECT_TRUE(ChipSelection::remove(selected, "Film 24"));
  EXPECT_EQ(selected, QStringList{"Not Listed"});
}

TEST(ChipSelectionTest, HighlightUsesTheTextAsTypedIgnoringCaseAndAccents) {
  // The parts alternate between plain and matched text, starting with plain, hence the empty first
  // part when the match is at the start.
  EXPECT_EQ(highlightParts("alien nation", "alien "), (QStringList{"", "alien ", "nation"}));
  // The typed trailing space counts, so "Alien" has no match and comes back whole as a single
  // part.
  EXPECT_EQ(highlightParts("Alien", "alien "), QStringList{"Alien"});
  EXPECT_EQ(highlightParts("Amélie", "AMELIE"), (QStringList{"", "Amélie", ""}));
  EXPECT_EQ(highlightParts("The Thing", "thing"), (QStringList{"The ", "Thing", ""}));
}

}  // namespace
}  // namespace marquelle::ui
