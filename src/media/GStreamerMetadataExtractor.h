#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "logging/AppLogger.h"
#include "media/FileFactCache.h"
#include "marquelle.pb.h"
#include "media/MediaProbe.h"
#include "media/ProgressWait.h"
#include "platform/Error.h"

typedef struct _GstDiscovererInfo GstDiscovererInfo;

namespace marquelle {

// Music tags of an audio file; each field is absent when the file does not carry it.
struct MusicTagResult {
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> title;
  std::optional<int> trackNumber;
  std::optional<int> discNumber;
  std::optional<std::string> genre;
  std::optional<double> durationSeconds;
  std::optional<std::string> embeddedArtData;  // the picture's encoded bytes as stored in the file
};

enum class GStreamerMetadataErrorCode { fileNotFound, discoveryFailed, notInitialized };
std::string_view fixedText(GStreamerMetadataErrorCode code);
using GStreamerMetadataError = Error<GStreamerMetadataErrorCode>;
// The message of a discovery that hung (or reached its ceiling); the cause goes to the log.
inline constexpr std::string_view kDiscoveryTimedOut = "Discovery timed out";

// Answers what a media file holds without playing it, with GStreamer's discoverer: its tracks,
// duration and size, or its music tags.
//
// A discovery, and the plays that measure a length, end as a hang only when the file stops being
// read (no progress for the discovery timeout), or at the limits' ceiling: on a busy machine a
// probe that still reads is late, not stuck.
//
// A file's length is the same at every request: where the discoverer would only estimate it from
// the part it happened to read (an MPEG audio stream without a frame table, whose parser averages
// the bitrate of the frames it has seen, and gives no estimate at all before it has read 1.5 s of
// them), the frames are counted.
//
// What a probe found is kept per file identity (path, size, modification time): a later probe of
// the unchanged file, by any extractor of the process, gives it without a discovery. Music tags
// are discovered at every call (a scan asks once per file version); their length is the kept one.
//
// Concurrency: no mutable state of its own; calls from any thread are independent (each makes its
// own discoverer); probe results and frame counts are kept in the process's FileFactCache. Both
// operations block the calling thread while the probe progresses (a probe of a file whose
// container tells no length, or the first of an MPEG audio file without a frame table, also reads
// it through), so call them from a blocking pool, never from an I/O thread.
class GStreamerMetadataExtractor {
 public:
  // `discoveryTimeout`: the stall limit; the ceiling is ProgressLimits::kCeilingStalls times it.
  explicit GStreamerMetadataExtractor(std::chrono::nanoseconds discoveryTimeout = std::chrono::seconds(10));
  explicit GStreamerMetadataExtractor(ProgressLimits limits);

  // Only `path`, the three track lists, `duration_seconds` and `file_size` are set.
  FileMetadataResponse extractMetadata(const std::string& path) const;
  // One discovery giving both the metadata above and the facts a transcoding pipeline needs, or
  // what it gave before for the file as it is now.
  MediaProbeResult probe(const std::string& path) const;
  MusicTagResult extractMusicTags(const std::string& path) const;

  // Short codec name of a stream from its caps text ("h264", "aac", "text", ...): the media
  // engine's one codec table (MediaCodecNames.h).
  static std::string codecNameFromCapsText(const std::string& caps);

 private:
  // A length the answers give, and whether it is settled: false when the file needed measuring
  // and the measurement gave nothing (the discoverer's figure then stands for this answer alone).
  struct Length {
    double seconds = 0;
    bool settled = true;
  };
  // The discoverer's `discovered` (seconds; 0 for none), or the counted frames' where that is only
  // an estimate (or missing).
  Length lengthOf(const std::string& path, GstDiscovererInfo* info, double discovered) const;
  // A discovery of `path`, and whether its result may be kept.
  FileFactCache::Probed discoverProbe(const std::string& path) const;
  // How long a file plays: from its first picture or sound to the last one's end, playing it as
  // fast as it decodes while it progresses. None when it does not end so or gives no timed buffer.
  // For files whose container tells no length; blocks like a discovery.
  std::optional<double> playedLength(const std::string& path) const;
  // How long an elementary stream lasts by its parsed frames (read through, not decoded); none as
  // for playedLength().
  std::optional<double> parsedLength(const std::string& path) const;

  AppLogger logger_{"GStreamerMetadataExtractor"};
  const ProgressLimits limits_;
};

}  // namespace marquelle
