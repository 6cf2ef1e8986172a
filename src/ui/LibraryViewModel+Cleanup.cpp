/*
 * Connects the library cleaner to the Library screen. The cleaner's state arrives through
 * applyCleanerState and is kept in cleanerState_, from which the getters and cleanupResults derive
 * what the screen shows, so they hold no data of their own. Scan, cancel and dismiss are passed
 * straight to the cleaner. Deletion runs on a pool thread and hands its outcome back through
 * poster_, with deletingRecords_ set from the request until that outcome is handled.
 */
#include <QThreadPool>

#include "store/SQLiteDataStore.h"
#include "ui/LibraryText.h"
#include "ui/LibraryViewModel.h"

namespace marquelle::ui {

namespace {

// The map keys are what readers of cleanupResults look up, so renaming one means changing them
// too. With 6 films, 2 shows and 5 songs, "titles" holds 4 + 2 + 4 = 10 names, "affected" is 13
// and "more" is 3.
QVariantMap group(const char* title, const char* description, std::size_t records, const QString& summary,
                  const std::vector<CleanupTitle>& movies, const std::vector<CleanupTitle>& shows,
                  const std::vector<CleanupTitle>& songs) {
  // The first four films, then the first four shows, then the first four songs; the rest is
  // counted.
  QStringList titles;
  // Iterates over pointers, so the three vectors are not copied.
  for (const auto* list : {&movies, &shows, &songs}) {
    for (std::size_t i = 0; i < list->size() && i < 4; ++i) titles.append(QString::fromStdString((*list)[i].title));
  }
  const auto affected = qint64(movies.size() + shows.size() + songs.size());
  return QVariantMap{{QStringLiteral("title"), QString::fromLatin1(title)},
                     {QStringLiteral("description"), QString::fromLatin1(description)},
                     {QStringLiteral("records"), qint64(records)},
                     {QStringLiteral("summary"), summary},
                     {QStringLiteral("affected"), affected},
                     {QStringLiteral("titles"), titles},
                     {QStringLiteral("more"), affected - qint64(titles.size())}};
}

// A group of file records with the titles they are linked to.
QVariantMap fileGroup(const char* title, const char* description, std::size_t records,
                      const std::vector<CleanupTitle>& movies, const std::vector<CleanupTitle>& shows,
                      const std::vector<CleanupTitle>& songs) {
  const QString summary = cleanupGroupText(qint64(records), qint64(movies.size()), qint64(shows.size()),
                                           qint64(songs.size()));
  return group(title, description, records, summary, movies, shows, songs);
}

}  // namespace

// An unchanged state sends no signal. busy() is read before and after the new state is stored, so
// scanChanged goes out only when this change flips it. The state is stored before either signal,
// so slots that read the getters see the new values.
void LibraryViewModel::applyCleanerState(const CleanerState& state) {
  if (state == cleanerState_) return;
  const bool busyBefore = busy();
  cleanerState_ = state;
  emit cleanupChanged();
  if (busy() != busyBefore) emit scanChanged();
}

// Without a progress the path is empty; the counts below are then 0 and cleanupComplete is false.
QString LibraryViewModel::cleanupPath() const {
  return cleanerState_.cleanupProgress ? QString::fromStdString(cleanerState_.cleanupProgress->currentPath) : QString();
}

qint64 LibraryViewModel::cleanupChecked() const {
  return cleanerState_.cleanupProgress ? cleanerState_.cleanupProgress->filesChecked : 0;
}

qint64 LibraryViewModel::cleanupTotal() const {
  return cleanerState_.cleanupProgress ? cleanerState_.cleanupProgress->totalFiles : 0;
}

bool LibraryViewModel::cleanupComplete() const {
  return cleanerState_.cleanupProgress && cleanerState_.cleanupProgress->isComplete;
}

// Returns an invalid QVariant while no results are pending, which differs from a map with an empty
// "groups" list. Each cause gets a group only when it has entries. Image files get no group of
// their own, but they do count in the summary.
QVariant LibraryViewModel::cleanupResults() const {
  if (!cleanerState_.pendingCleanupResults) return {};
  const CleanupScanResult& result = *cleanerState_.pendingCleanupResults;
  QVariantList groups;
  if (!result.orphanedFileIds.empty()) {
    groups.append(fileGroup("Files no longer on disk",
                            "The library lists these files, but they are no longer in their folders",
                            result.orphanedFileIds.size(), result.affectedMovies, result.affectedShows,
                            result.affectedSongs));
  }
  if (!result.deletedLocationFileIds.empty()) {
    groups.append(fileGroup("Files of removed locations",
                            "These files were in locations you removed, and no other location holds them",
                            result.deletedLocationFileIds.size(), result.affectedMoviesFromDeletedLocations,
                            result.affectedShowsFromDeletedLocations, result.affectedSongsFromDeletedLocations));
  }
  if (!result.excludedDirectoryFileIds.empty()) {
    groups.append(fileGroup("Files in excluded folders", "These files are in folders you excluded from the library",
                            result.excludedDirectoryFileIds.size(), result.affectedMoviesFromExcludedDirectories,
                            result.affectedShowsFromExcludedDirectories, result.affectedSongsFromExcludedDirectories));
  }
  if (!result.songsWithoutFiles.empty()) {
    // Calls group() directly, because fileGroup() would word the summary as a number of files.
    // Here the records are the songs themselves, so "records" and "affected" are equal.
    groups.append(group("Songs without files", "The library lists these songs, but no file of it plays them",
                        result.songsWithoutFiles.size(),
                        counted(qint64(result.songsWithoutFiles.size()), QStringLiteral("song"), QStringLiteral("songs")), {}, {},
                        result.songsWithoutFiles));
  }
  // Adds up the list sizes of the three file causes; songs without files stay out of these sums
  // and are counted separately.
  const auto movies = result.affectedMovies.size() + result.affectedMoviesFromDeletedLocations.size() +
                      result.affectedMoviesFromExcludedDirectories.size();
  const auto shows = result.affectedShows.size() + result.affectedShowsFromDeletedLocations.size() +
                     result.affectedShowsFromExcludedDirectories.size();
  const auto songs = result.affectedSongs.size() + result.affectedSongsFromDeletedLocations.size() +
                     result.affectedSongsFromExcludedDirectories.size();
  // Filled by position, so the values must follow the field order of CleanupCounts. All fields
  // have the same type, and the compiler would not notice two of them swapped.
  const CleanupCounts counts{qint64(result.orphanedFileIds.size()),
                             qint64(result.deletedLocationFileIds.size()),
                             qint64(result.excludedDirectoryFileIds.size()),
                             qint64(result.imageFileIds.size()),
                             qint64(movies),
                             qint64(shows),
                             qint64(songs),
                             qint64(result.songsWithoutFiles.size())};
  return QVariantMap{{QStringLiteral("total"), qint64(result.totalEntryCount())},
                     {QStringLiteral("summary"), cleanupFindingsText(counts)},
                     {QStringLiteral("deleteQuestion"),
                      deleteEntriesQuestionText(qint64(result.totalFileCount()), result.moviesLeftWithoutFiles,
                                                result.showsLeftWithoutFiles, result.songsLeftWithoutFiles,
                                                qint64(result.songsWithoutFiles.size()))},
                     {QStringLiteral("files"), qint64(result.totalFileCount())},
                     {QStringLiteral("movies"), qint64(movies)},
                     {QStringLiteral("shows"), qint64(shows)},
                     {QStringLiteral("songs"), qint64(songs)},
                     {QStringLiteral("songsWithoutFiles"), qint64(result.songsWithoutFiles.size())},
                     {QStringLiteral("moviesLeft"), qint64(result.moviesLeftWithoutFiles)},
                     {QStringLiteral("showsLeft"), qint64(result.showsLeftWithoutFiles)},
                     {QStringLiteral("songsLeft"), qint64(result.songsLeftWithoutFiles)},
                     {QStringLiteral("groups"), groups}};
}

// Without a cleaner this does nothing. A scan that cannot start is reported through errorRaised
// instead of letting the exception reach the caller.
void LibraryViewModel::startCleanupScan() {
  if (!cleaner_) return;
  try {
    (void)cleaner_->startCleanupScan();
  } catch (const std::exception& error) {
    emit errorRaised(QString::fromStdString(error.what()));
  }
}

void LibraryViewModel::cancelCleanupScan() {
  if (cleaner_) cleaner_->cancelCleanupScan();
}

// Drops the pending results without deleting any records.
void LibraryViewModel::dismissCleanupResults() {
  if (cleaner_) cleaner_->clearPendingCleanupResults();
}

// The flag is set before the work is queued, so a second request is ignored until the first has
// reported back. cleanupChanged is sent at both changes of the flag.
void LibraryViewModel::deleteCleanupRecords() {
  if (!cleaner_ || deletingRecords_) return;
  deletingRecords_ = true;
  emit cleanupChanged();
  const auto poster = poster_;
  // The task works on its own copies of these members; `this` is used only inside the function it
  // posts back.
  QThreadPool::globalInstance()->start(
      [poster, cleaner = cleaner_, store = store_, validator = validator_, logger = logger_, this] {
        std::optional<CleanupSummary> summary;
        QString failure;
        try {
          // An empty summary is the mark of failure from here on. In that case the message is kept
          // for the screen and the pending results are dropped, so the same results cannot be
          // confirmed again.
          summary = cleaner->confirmCleanup();
        } catch (const std::exception& error) {
          failure = QString::fromStdString(error.what());
          cleaner->clearPendingCleanupResults();
        }
        std::optional<LibraryStats> stats;
        if (summary) {
          // Read after the deletion, so the numbers already reflect what was removed.
          stats = readLibraryStats(store, logger);
          // Files cleaned away leave the validation's counts and its list of failures.
          if (validator) validator->forgetResultsOfFilesGone();
        }
        // Captures by value, because the task's local variables may be gone when this runs.
        poster.post([this, summary, stats, failure] {
          deletingRecords_ = false;
          emit cleanupChanged();
          // After a failure only the error is reported; the statistics on screen stay as they
          // were.
          if (!summary) {
            emit errorRaised(failure);
            return;
          }
          // Applied before cleanupCompleted, so the new statistics are in place when the alert is
          // raised.
          applyStats(stats);
          // Only what was actually removed is counted.
          const QString text = cleanupDoneText(CleanupRemovedCounts{
              summary->missingFilesDeleted + summary->deletedLocationFilesDeleted + summary->excludedFilesDeleted +
                  summary->imageFilesDeleted,
              summary->moviesDeleted, summary->showsDeleted, summary->songsDeleted, summary->albumsDeleted,
              summary->artistsDeleted, summary->filesKept});
          // The text is empty when nothing was removed and nothing kept, and then no completion is
          // announced.
          if (!text.isEmpty()) emit cleanupCompleted(text);
        });
      });
}

}  // namespace marquelle::ui
