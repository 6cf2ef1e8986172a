/*
 * Pins the exact English of the library's clean-up and validation messages: what was found, what a
 * deletion would take, what was removed and how far a stopped validation got. Each test passes
 * plain counts and compares the whole sentence, so a change in plural, comma or order fails. The
 * last test covers the helpers for lists and counted nouns, whose rules the longer sentences also
 * show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/LibraryText.h"

namespace marquelle::ui {
namespace {

TEST(LibraryTextTest, CleanupFindingsNameOnlyWhatWasFound) {
  // Rows name just the counts they need and leave the others at their defaults; the row that names
  // none expects an empty text.
  struct Case {
    CleanupCounts counts;
    const char* text;
  };
  // The sentence has up to three parts: the files by cause, the titles they affect, and the songs
  // without files. That last count stays apart from the affected songs: 2 missing files, 2 songs
  // and 1 song without a file give "affecting 2 songs, and 1 song whose file is gone". With no
  // files to report, it follows "Found" directly.
  const std::vector<Case> cases = {
      {{}, ""},
      {{.songsWithoutFiles = 1}, "Found 1 song whose file is gone"},
      {{.songsWithoutFiles = 3}, "Found 3 songs whose files are gone"},
      {{.missingFiles = 1}, "Found 1 file no longer on disk"},
      {{.missingFiles = 2, .films = 1, .shows = 1}, "Found 2 files no longer on disk, affecting 1 film and 1 TV show"},
      {{.missingFiles = 2, .songs = 2, .songsWithoutFiles = 1},
       "Found 2 files no longer on disk, affecting 2 songs, and 1 song whose file is gone"},
      {{.missingFiles = 13, .films = 8, .shows = 2}, "Found 13 files no longer on disk, affecting 8 films and 2 TV shows"},
      {{.deletedLocationFiles = 2, .films = 2}, "Found 2 files from removed locations, affecting 2 films"},
      {{.missingFiles = 1, .deletedLocationFiles = 1, .excludedFiles = 1, .imageFiles = 1, .films = 1, .shows = 1,
        .songs = 1, .songsWithoutFiles = 2},
       "Found 1 file no longer on disk, 1 file from removed locations, 1 file in excluded folders and 1 image file, "
       "affecting 1 film, 1 TV show and 1 song, and 2 songs whose files are gone"},
      {{.excludedFiles = 4, .imageFiles = 3}, "Found 4 files in excluded folders and 3 image files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanupFindingsText(c.counts).toStdString(), std::string(c.text));
  }
}

TEST(LibraryTextTest, CleanupGroupLines) {
  // The arguments are files, films, shows and songs, in that order; with no titles affected, the
  // "affecting" part is dropped.
  EXPECT_EQ(cleanupGroupText(1, 0, 0, 0), "1 file");
  EXPECT_EQ(cleanupGroupText(7, 6, 1, 0), "7 files, affecting 6 films and 1 TV show");
  EXPECT_EQ(cleanupGroupText(2, 0, 0, 2), "2 files, affecting 2 songs");
}

TEST(LibraryTextTest, DeletionQuestionSaysWhatGoes) {
  struct Case {
    // Positional, in the order of the function's arguments: {2, 1, 0, 1, 0} is 2 files that leave
    // 1 film and 1 song without a file.
    std::int64_t files, filmsLeft, showsLeft, songsLeft, songsWithoutFiles;
    const char* gone;
  };
  const std::vector<Case> cases = {
      {1, 0, 0, 0, 0, "1 file record"},
      {2, 1, 0, 1, 0, "2 file records with the 1 film and 1 song left without a file"},
      {3, 0, 2, 0, 1, "3 file records with the 2 TV shows left without a file and 1 song whose file is gone"},
      {0, 0, 0, 0, 2, "2 songs whose files are gone"},
  };
  for (const Case& c : cases) {
    // A row holds just the part that varies. The fixed opening and the closing sentences are added
    // here, so each row checks them too.
    EXPECT_EQ(deleteEntriesQuestionText(c.files, c.filmsLeft, c.showsLeft, c.songsLeft, c.songsWithoutFiles).toStdString(),
              "Marquelle Server deletes " + std::string(c.gone) +
                  " from the library database. Their play history goes too. Nothing is deleted from the disk.");
  }
}

// The alert after a deletion names everything that went: the files and the titles, albums and
// artists they took with them, and the files found in place again and kept.
TEST(LibraryTextTest, CleanupDoneNamesWhatWasRemoved) {
  struct Case {
    // Filled by position: files, films, shows, songs, albums, artists, then files kept. A member
    // added or moved in the struct would shift the meaning of these rows.
    CleanupRemovedCounts counts;
    const char* text;
  };
  // Removed and kept files have separate sentences. When files were kept and nothing was removed,
  // the "Removed" sentence and the one about the disk both go, and with zero counts throughout the
  // text is empty.
  const std::vector<Case> cases = {
      {{7, 0, 0, 0, 0, 0, 0}, "Removed from the library: 7 files. Nothing was deleted from the disk."},
      {{1, 1, 0, 0, 0, 0, 0}, "Removed from the library: 1 file and 1 film. Nothing was deleted from the disk."},
      {{7, 2, 1, 3, 1, 1, 0},
       "Removed from the library: 7 files, 2 films, 1 TV show, 3 songs, 1 album and 1 artist. Nothing was deleted "
       "from the disk."},
      // Songs that no file played go alone.
      {{0, 0, 0, 2, 2, 0, 0}, "Removed from the library: 2 songs and 2 albums. Nothing was deleted from the disk."},
      {{3, 0, 0, 0, 0, 0, 1},
       "Removed from the library: 3 files. Nothing was deleted from the disk. 1 file was kept: it is in place again."},
      {{0, 0, 0, 0, 0, 0, 2}, "2 files were kept: they are in place again."},
      {{0, 0, 0, 0, 0, 0, 0}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanupDoneText(c.counts).toStdString(), c.text);
}

TEST(LibraryTextTest, StoppedValidationSaysWhatIsLeft) {
  // The rest is worked out from the two arguments, done and total: 36 - 30 leaves 6.
  EXPECT_EQ(validationStoppedText(30, 36), "Stopped: 30 of 36 validated, 6 left. Resume validates them.");
  EXPECT_EQ(validationStoppedText(0, 1), "Stopped: 0 of 1 validated, 1 left. Resume validates them.");
}

TEST(LibraryTextTest, ListsReadAsEnglish) {
  // No comma stands before "and", whatever the length of the list.
  EXPECT_EQ(joinedAsList({}), "");
  EXPECT_EQ(joinedAsList({"a"}), "a");
  EXPECT_EQ(joinedAsList({"a", "b"}), "a and b");
  EXPECT_EQ(joinedAsList({"a", "b", "c"}), "a, b and c");
  // Zero takes the plural; the singular is for exactly one.
  EXPECT_EQ(counted(0, "film", "films"), "0 films");
  EXPECT_EQ(counted(1, "film", "films"), "1 film");
}

}  // namespace
}  // namespace marquelle::ui
