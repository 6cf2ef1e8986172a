/*
 * Builds the English sentences the Library screen shows about clean-up and validation, from plain
 * counts. Small helpers turn a count into a phrase with the right noun form and join phrases as a
 * list; the sentence functions collect the phrases for counts above zero first and join them last,
 * so commas and "and" fall in the right place whichever counts are zero. Nothing here keeps state,
 * so the functions can be called in any order.
 */
#include "ui/LibraryText.h"

#include <QStringList>

namespace marquelle::ui {

// Only exactly 1 takes the singular, so 0 reads as a plural. Each arg() fills the lowest marker
// still left, which is why the number has to come before the noun.
QString counted(std::int64_t count, const QString& singular, const QString& plural) {
  return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? singular : plural);
}

// value(0) yields an empty string for an empty list, so no separate check is needed before the
// last part is taken below.
QString joinedAsList(const QStringList& parts) {
  if (parts.size() < 2) return parts.value(0);
  return parts.mid(0, parts.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + parts.last();
}

namespace {

// "1 film", "2 TV shows", "3 songs": only the kinds that have any.
QStringList titleParts(std::int64_t films, std::int64_t shows, std::int64_t songs) {
  QStringList titles;
  if (films > 0) titles.append(counted(films, QStringLiteral("film"), QStringLiteral("films")));
  if (shows > 0) titles.append(counted(shows, QStringLiteral("TV show"), QStringLiteral("TV shows")));
  if (songs > 0) titles.append(counted(songs, QStringLiteral("song"), QStringLiteral("songs")));
  return titles;
}

// "1 film, 2 TV shows and 3 songs".
QString titlesText(std::int64_t films, std::int64_t shows, std::int64_t songs) {
  return joinedAsList(titleParts(films, shows, songs));
}

// Does not use counted(), because the verb and "file" change with the number as well as "song".
QString songsWithoutFilesText(std::int64_t songs) {
  return songs == 1 ? QStringLiteral("1 song whose file is gone")
                    : QStringLiteral("%1 songs whose files are gone").arg(songs);
}

}  // namespace

// Causes come first, then the titles, then the songs without files. With 3 missing files, 1
// excluded file and 2 songs it gives "Found 3 files no longer on disk and 1 file in excluded
// folders, affecting 2 songs".
QString cleanupFindingsText(const CleanupCounts& counts) {
  QStringList files;
  if (counts.missingFiles > 0) {
    files.append(counted(counts.missingFiles, QStringLiteral("file"), QStringLiteral("files")) +
                 QStringLiteral(" no longer on disk"));
  }
  if (counts.deletedLocationFiles > 0) {
    files.append(counted(counts.deletedLocationFiles, QStringLiteral("file"), QStringLiteral("files")) +
                 QStringLiteral(" from removed locations"));
  }
  if (counts.excludedFiles > 0) {
    files.append(counted(counts.excludedFiles, QStringLiteral("file"), QStringLiteral("files")) +
                 QStringLiteral(" in excluded folders"));
  }
  if (counts.imageFiles > 0) {
    files.append(counted(counts.imageFiles, QStringLiteral("image file"), QStringLiteral("image files")));
  }
  QString text = joinedAsList(files);
  const QString titles = titlesText(counts.films, counts.shows, counts.songs);
  // The clause needs files to refer to: with no file phrase the title counts are left out.
  if (!text.isEmpty() && !titles.isEmpty()) text += QStringLiteral(", affecting ") + titles;
  if (counts.songsWithoutFiles > 0) {
    // Songs without files can be the only finding, and then the sentence starts with them and
    // needs no ", and ".
    text += (text.isEmpty() ? QString() : QStringLiteral(", and ")) + songsWithoutFilesText(counts.songsWithoutFiles);
  }
  return text.isEmpty() ? QString() : QStringLiteral("Found ") + text;
}

QString cleanupGroupText(std::int64_t files, std::int64_t films, std::int64_t shows, std::int64_t songs) {
  const QString titles = titlesText(films, shows, songs);
  const QString text = counted(files, QStringLiteral("file"), QStringLiteral("files"));
  return titles.isEmpty() ? text : text + QStringLiteral(", affecting ") + titles;
}

QString deleteEntriesQuestionText(std::int64_t files, std::int64_t filmsLeft, std::int64_t showsLeft,
                                  std::int64_t songsLeft, std::int64_t songsWithoutFiles) {
  QStringList gone;
  if (files > 0) {
    QString part = counted(files, QStringLiteral("file record"), QStringLiteral("file records"));
    // These are the titles that lose their last file, not all those linked to the files.
    const QString titles = titlesText(filmsLeft, showsLeft, songsLeft);
    if (!titles.isEmpty()) part += QStringLiteral(" with the ") + titles + QStringLiteral(" left without a file");
    gone.append(part);
  }
  if (songsWithoutFiles > 0) gone.append(songsWithoutFilesText(songsWithoutFiles));
  return QStringLiteral("Marquelle Server deletes ") + joinedAsList(gone) +
         QStringLiteral(" from the library database. Their play history goes too. Nothing is deleted from the disk.");
}

QString cleanupDoneText(const CleanupRemovedCounts& counts) {
  QStringList removed;
  if (counts.files > 0) removed.append(counted(counts.files, QStringLiteral("file"), QStringLiteral("files")));
  // Appends the title phrases one by one, so the join below sees a flat list and puts its single
  // "and" before the very last phrase.
  removed.append(titleParts(counts.films, counts.shows, counts.songs));
  if (counts.albums > 0) removed.append(counted(counts.albums, QStringLiteral("album"), QStringLiteral("albums")));
  if (counts.artists > 0) removed.append(counted(counts.artists, QStringLiteral("artist"), QStringLiteral("artists")));
  QString text;
  if (!removed.isEmpty()) {
    text = QStringLiteral("Removed from the library: ") + joinedAsList(removed) +
           QStringLiteral(". Nothing was deleted from the disk.");
  }
  if (counts.filesKept > 0) {
    const QString kept = counts.filesKept == 1
                             ? QStringLiteral("1 file was kept: it is in place again.")
                             : QStringLiteral("%1 files were kept: they are in place again.").arg(counts.filesKept);
    // The sentence about kept files also stands alone: with nothing removed and 2 kept, the text
    // is just "2 files were kept: they are in place again."
    text = text.isEmpty() ? kept : text + QLatin1Char(' ') + kept;
  }
  return text;
}

// Expects validated to lie between 0 and total, or the number left comes out wrong;
// LibraryViewModel clamps it before calling.
QString validationStoppedText(std::int64_t validated, std::int64_t total) {
  return QStringLiteral("Stopped: %1 of %2 validated, %3 left. Resume validates them.")
      .arg(validated)
      .arg(total)
      .arg(total - validated);
}

}  // namespace marquelle::ui
