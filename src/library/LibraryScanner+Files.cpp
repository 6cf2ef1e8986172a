#include <sys/stat.h>

#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "library/LibraryScanner.h"
#include "platform/MediaExtensions.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
void LibraryScanner::processMediaFile(ScanRun& run, const std::string& absolutePath) {
  const std::string extension = pathExtension(absolutePath);
  if (isImageFileExtension(extension)) return;  // counted, never indexed

  const auto virtualPath = dependencies_.virtualPathMapper->absoluteToVirtual(absolutePath);
  if (!virtualPath) {
    // Also a file whose link leads outside every location: the mapper resolves links first.
    logger_.debug(fmt::format("Skipping file not in any configured location: {}",
                              text::escapeControlCharacters(absolutePath)));
    return;
  }
  if (run.knownFilePaths.contains(*virtualPath)) return;

  if (isAudioFileExtension(extension)) {
    processAudioFile(run, absolutePath, *virtualPath);
    return;
  }

  const auto classification = determineMediaType(componentsBelowLocation(*virtualPath));
  if (!classification) {
    logger_.debug(fmt::format("Could not determine media type for: {}", text::escapeControlCharacters(*virtualPath)));
    return;
  }
  if (const auto* episode = std::get_if<EpisodeClassification>(&*classification)) {
    processTVShowFile(run, absolutePath, episode->showName, episode->season, episode->episode);
  } else {
    const auto& movie = std::get<MovieClassification>(*classification);
    processMovieFile(run, absolutePath, movie.title, movie.year);
  }
}

std::optional<double> LibraryScanner::extractDuration(const std::string& absolutePath) {
  if (!dependencies_.probe) return std::nullopt;
  try {
    return dependencies_.probe->durationSeconds(absolutePath);
  } catch (const std::exception& failure) {
    logger_.warning(fmt::format("Failed to extract duration for {}: {}", text::escapeControlCharacters(absolutePath),
                                failure.what()));
    return std::nullopt;
  }
}

MediaFile LibraryScanner::createOrUpdateFile(const std::string& absolutePath, std::optional<double> duration) {
  const auto virtualPath = dependencies_.virtualPathMapper->absoluteToVirtual(absolutePath);
  if (!virtualPath) {
    logger_.error(fmt::format("Failed to convert absolute path to virtual path: {}",
                              text::escapeControlCharacters(absolutePath)));
    throw LibraryScannerError(LibraryScannerErrorCode::metadataExtractionFailed, "Path not in any configured location");
  }

  MediaFile file;
  file.path = *virtualPath;
  file.durationSeconds = duration;
  struct stat status {};
  if (stat(absolutePath.c_str(), &status) == 0) {
    file.fileSizeBytes = static_cast<std::int64_t>(status.st_size);
    file.fileModificationDate = timestampFromSeconds(static_cast<double>(status.st_mtim.tv_sec) +
                                                     static_cast<double>(status.st_mtim.tv_nsec) / 1e9);
  }
  file.createdAt = file.updatedAt = timestampNow();

  MediaFile stored = dependencies_.store->write().createOrGetFile(file);
  // A record stored without a duration (the file could not be probed then) gets the one found now.
  if (!stored.durationSeconds && duration && stored.id) {
    try {
      dependencies_.store->write().fillMissingFileDuration(*stored.id, *duration);
      stored.durationSeconds = duration;
    } catch (const std::exception&) {
      // The store logged it; the record stays without a duration and is probed again next scan.
    }
  }
  return stored;
}

}  // namespace marquelle
