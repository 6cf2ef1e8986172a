#include <QThreadPool>

#include "store/SQLiteDataStore.h"
#include "ui/LibraryViewModel.h"

namespace marquelle::ui {

namespace {

QVariantMap group(const char* title, const char* description, std::size_t records,
                  const std::vector<CleanupTitle>& movies, const std::vector<CleanupTitle>& shows) {
  // The first four films, then the first four shows; the rest is counted.
  QStringList titles;
  for (std::size_t i = 0; i < movies.size() && i < 4; ++i) titles.append(QString::fromStdString(movies[i].title));
  for (std::size_t i = 0; i < shows.size() && i < 4; ++i) titles.append(QString::fromStdString(shows[i].title));
  return QVariantMap{{QStringLiteral("title"), QString::fromLatin1(title)},
                     {QStringLiteral("description"), QString::fromLatin1(description)},
                     {QStringLiteral("records"), qint64(records)},
                     {QStringLiteral("movies"), qint64(movies.size())},
                     {QStringLiteral("shows"), qint64(shows.size())},
                     {QStringLiteral("titles"), titles},
                     {QStringLiteral("more"), qint64(movies.size() + shows.size()) - qint64(titles.size())}};
}

}  // namespace

void LibraryViewModel::applyCleanerState(const CleanerState& state) {
  if (state == cleanerState_) return;
  const bool busyBefore = busy();
  cleanerState_ = state;
  emit cleanupChanged();
  if (busy() != busyBefore) emit scanChanged();
}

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

QVariant LibraryViewModel::cleanupResults() const {
  if (!cleanerState_.pendingCleanupResults) return {};
  const CleanupScanResult& result = *cleanerState_.pendingCleanupResults;
  QVariantList groups;
  if (!result.orphanedFileIds.empty()) {
    groups.append(group("Files no longer on disk", "These files exist in the database but were not found on disk",
                        result.orphanedFileIds.size(), result.affectedMovies, result.affectedShows));
  }
  if (!result.deletedLocationFileIds.empty()) {
    groups.append(group("Files from deleted locations",
                        "These files belong to locations that have been removed from Marquelle Server",
                        result.deletedLocationFileIds.size(), result.affectedMoviesFromDeletedLocations,
                        result.affectedShowsFromDeletedLocations));
  }
  if (!result.excludedDirectoryFileIds.empty()) {
    groups.append(group("Files in excluded directories",
                        "These files belong to directories that have been excluded from library scanning",
                        result.excludedDirectoryFileIds.size(), result.affectedMoviesFromExcludedDirectories,
                        result.affectedShowsFromExcludedDirectories));
  }
  const auto movies = result.affectedMovies.size() + result.affectedMoviesFromDeletedLocations.size() +
                      result.affectedMoviesFromExcludedDirectories.size();
  const auto shows = result.affectedShows.size() + result.affectedShowsFromDeletedLocations.size() +
                     result.affectedShowsFromExcludedDirectories.size();
  return QVariantMap{{QStringLiteral("total"), qint64(result.totalFileCount())},
                     {QStringLiteral("movies"), qint64(movies)},
                     {QStringLiteral("shows"), qint64(shows)},
                     {QStringLiteral("groups"), groups}};
}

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

void LibraryViewModel::dismissCleanupResults() {
  if (cleaner_) cleaner_->clearPendingCleanupResults();
}

void LibraryViewModel::deleteCleanupRecords() {
  if (!cleaner_ || deletingRecords_) return;
  deletingRecords_ = true;
  emit cleanupChanged();
  const auto poster = poster_;
  QThreadPool::globalInstance()->start([poster, cleaner = cleaner_, store = store_, this] {
    std::optional<CleanupSummary> summary;
    QString failure;
    try {
      summary = cleaner->confirmCleanup();
    } catch (const std::exception& error) {
      failure = QString::fromStdString(error.what());
      cleaner->clearPendingCleanupResults();
    }
    std::optional<LibraryStats> stats;
    if (summary && store) {
      try {
        stats = store->read().getLibraryStats();
      } catch (const std::exception&) {
      }
    }
    poster.post([this, summary, stats, failure] {
      deletingRecords_ = false;
      emit cleanupChanged();
      if (!summary) {
        emit errorRaised(failure);
        return;
      }
      applyStats(stats);
      // Only the records that were actually removed are counted.
      const std::int64_t removed = summary->missingFilesDeleted + summary->deletedLocationFilesDeleted +
                                   summary->excludedFilesDeleted + summary->imageFilesDeleted;
      if (removed > 0) {
        emit cleanupCompleted(QStringLiteral("Successfully removed %1 orphaned file record(s) from the database")
                                  .arg(removed));
      }
    });
  });
}

}  // namespace marquelle::ui
