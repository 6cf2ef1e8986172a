#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

namespace marquelle::ui {

// The Library screen's sentences about counts: only the parts that are not zero, in plain words,
// each noun in the singular or plural its number asks for.

// `count` followed by `singular` or `plural`: "1 film", "2 films", "0 films".
QString counted(std::int64_t count, const QString& singular, const QString& plural);

// `parts` joined as a list is read: "a", "a and b", "a, b and c"; empty for none.
QString joinedAsList(const QStringList& parts);

// What a clean-up scan found, by cause, and what it touches.
struct CleanupCounts {
  std::int64_t missingFiles = 0;           // the file is no longer on disk
  std::int64_t deletedLocationFiles = 0;   // the file's location was removed
  std::int64_t excludedFiles = 0;          // the file lies in an excluded folder
  std::int64_t imageFiles = 0;             // an image file, which the library does not serve
  std::int64_t films = 0;                  // titles linked to those files
  std::int64_t shows = 0;
  std::int64_t songs = 0;
  std::int64_t songsWithoutFiles = 0;      // songs no file record plays
};

// The card's line under its title, e.g. "Found 2 files no longer on disk, affecting
// 1 film and 1 TV show, and 1 song whose file is gone". Empty when nothing was found.
QString cleanupFindingsText(const CleanupCounts& counts);

// One cause's line in the card: "3 files, affecting 1 film and 2 songs", or "3 files" when they
// touch no title.
QString cleanupGroupText(std::int64_t files, std::int64_t films, std::int64_t shows, std::int64_t songs);

// The question before the clean-up's deletion: what goes from the library database.
QString deleteEntriesQuestionText(std::int64_t files, std::int64_t filmsLeft, std::int64_t showsLeft,
                                  std::int64_t songsLeft, std::int64_t songsWithoutFiles);

// What a confirmed clean-up removed from the library.
struct CleanupRemovedCounts {
  std::int64_t files = 0;  // file records
  std::int64_t films = 0;
  std::int64_t shows = 0;
  std::int64_t songs = 0;  // with their last file, or found without files
  std::int64_t albums = 0;
  std::int64_t artists = 0;
  std::int64_t filesKept = 0;  // found in place again when checked just before removal
};

// The alert after the clean-up's deletion, e.g. "Removed from the library: 7 files, 1 film, 1 song,
// 1 album and 1 artist. Nothing was deleted from the disk."; empty when nothing went and nothing
// was kept.
QString cleanupDoneText(const CleanupRemovedCounts& counts);

// The validation card after Stop: "Stopped: 30 of 36 validated, 6 left. Resume validates them."
QString validationStoppedText(std::int64_t validated, std::int64_t total);

}  // namespace marquelle::ui
