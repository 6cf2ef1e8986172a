/*
 * Decides what a walked file is and hands it to the matching handler, and provides the duration
 * and file record steps those handlers share. Two paths are in play: the walked path names the
 * film or episode, while the virtual path identifies the record and tells whether it is already
 * known. A duration may have been probed ahead according to plannedProbe; extractDuration uses
 * that result if it fits and otherwise probes on the spot.
 */
#include <sys/stat.h>

#include <map>
#include <utility>

#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "library/LibraryScanner.h"
#include "platform/MediaExtensions.h"
#include "platform/Text.h"
#include "store/SQLiteDataStore.h"

namespace marquelle {
namespace {

// The components of a walked path below the location whose walk found it ("<location>/TV/Show/
// x.mkv" -> TV, Show, x.mkv): for a file reached through a link, the link's path, not its target's.
std::vector<std::string> componentsBelow(const std::string& location, const std::string& path) {
  std::string_view rest = path;
  std::string_view root = location;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // The character after the location must be a slash, or "/srv/TV" would also match
  // "/srv/TV2/x.mkv". A path that is not below the location is split whole.
  if (rest.starts_with(root) && rest.size() > root.size() && (root == "/" || rest[root.size()] == '/')) {
    rest.remove_prefix(root == "/" ? 1 : root.size() + 1);
  }
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto end = rest.find('/', start);
    const auto piece = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty pieces are dropped, so a leading, doubled or trailing slash adds no component:
    // "TV//x.mkv" gives TV and x.mkv.
    if (!piece.empty()) components.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return components;
}

std::string parentFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Looks at the video files lying directly in each folder; those in subfolders count for the
// subfolder. The names returned have the form parentFolder gives, the same form classify uses to
// query run.multiTitleFolders.
std::set<std::string> LibraryScanner::foldersNamingSeveralTitles(const std::vector<ScanItem>& items) {
  std::map<std::string, std::vector<std::string>> videoFiles;  // folder -> file names
  for (const auto& item : items) {
    if (item.media.kind != DiscoveredMedia::Kind::file) continue;
    const std::string& path = item.media.path;
    if (!isVideoFileExtension(pathExtension(path))) continue;
    const auto slash = path.rfind('/');
    videoFiles[parentFolder(path)].push_back(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  std::set<std::string> folders;
  for (const auto& [folder, names] : videoFiles) {
    if (names.size() >= 2 && namesSeveralTitles(names)) folders.insert(folder);
  }
  return folders;
}

std::optional<MediaClassification> LibraryScanner::classify(const ScanRun& run, const ScanItem& item) {
  const auto components = componentsBelow(item.location, item.media.path);
  return determineMediaType(components, run.multiTitleFolders.contains(parentFolder(item.media.path)));
}

// Repeats the checks of processMediaFile in the same order, so that no probe is spent on a file
// that would be skipped there. The two must change together; a file missed here is still probed
// later by extractDuration.
ProbeRequest LibraryScanner::plannedProbe(const ScanRun& run, const ScanItem& item) {
  if (item.media.kind != DiscoveredMedia::Kind::file || !dependencies_.probe) return {};
  const std::string& path = item.media.path;
  const std::string extension = pathExtension(path);
  if (isImageFileExtension(extension)) return {};
  const auto virtualPath = dependencies_.virtualPathMapper->absoluteToVirtual(path);
  if (!virtualPath || run.knownFilePaths.contains(*virtualPath)) return {};
  if (isAudioFileExtension(extension)) return {ProbeRequest::Kind::musicTags, path};
  if (!classify(run, item)) return {};
  return {ProbeRequest::Kind::duration, path};
}

void LibraryScanner::processMediaFile(ScanRun& run, const ScanItem& item) {
  const std::string& absolutePath = item.media.path;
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

  // Named by the path at which the walk found the file: a link in "Link Film (2004)" is that
  // film, whatever folder its target lies in.
  const auto classification = classify(run, item);
  if (!classification) {
    logger_.debug(fmt::format("Could not determine media type for: {}", text::escapeControlCharacters(*virtualPath)));
    return;
  }
  if (const auto* episode = std::get_if<EpisodeClassification>(&*classification)) {
    processTVShowFile(run, absolutePath, episode->showName, episode->season, episode->episode);
  } else {
    // std::get throws if the variant holds another type, so a further kind of classification would
    // need its own branch before this one.
    const auto& movie = std::get<MovieClassification>(*classification);
    processMovieFile(run, absolutePath, movie.title, movie.year);
  }
}

std::optional<double> LibraryScanner::extractDuration(ScanRun& run, const std::string& absolutePath) {
  std::optional<ProbeOutcome> probed;
  // Used only if it belongs to this very path and is not a music tag result. The exchange empties
  // run.probed, so one result cannot serve two files.
  if (run.probed && run.probed->path == absolutePath && !run.probed->tags) probed = std::exchange(run.probed, {});
  if (!probed) {
    if (!dependencies_.probe) return std::nullopt;
    probed.emplace();
    try {
      probed->duration = dependencies_.probe->durationSeconds(absolutePath);
    } catch (const std::exception& failure) {
      // Kept in the same form as a probe made ahead, so both kinds of failure meet in the one
      // warning below.
      probed->failure = failure.what();
    }
  }
  if (probed->failure) {
    logger_.warning(fmt::format("Failed to extract duration for {}: {}", text::escapeControlCharacters(absolutePath),
                                *probed->failure));
    return std::nullopt;
  }
  return probed->duration;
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
  // stat follows links, so size and date are those of the target. If it fails, both stay unset and
  // the record is stored all the same.
  if (stat(absolutePath.c_str(), &status) == 0) {
    file.fileSizeBytes = static_cast<std::int64_t>(status.st_size);
    // The nanoseconds become a fraction of a second: 100 s and 500000000 ns give 100.5.
    file.fileModificationDate = timestampFromSeconds(static_cast<double>(status.st_mtim.tv_sec) +
                                                     static_cast<double>(status.st_mtim.tv_nsec) / 1e9);
  }
  file.createdAt = file.updatedAt = timestampNow();

  // This may be an older record rather than the one just filled in, so the steps below rely on its
  // id and duration, not on those of file.
  MediaFile stored = dependencies_.store->write().createOrGetFile(file);
  // A record stored without a duration (the file could not be probed then) gets the one found now.
  if (!stored.durationSeconds && duration && stored.id) {
    try {
      dependencies_.store->write().fillMissingFileDuration(*stored.id, *duration);
      // Set after the write, so the returned record shows a duration only when the store accepted
      // it.
      stored.durationSeconds = duration;
    } catch (const std::exception&) {
      // The store logged it; the record stays without a duration and is probed again next scan.
    }
  }
  return stored;
}

}  // namespace marquelle
