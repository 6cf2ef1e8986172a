#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "logging/AppLogger.h"
#include "platform/Error.h"

namespace marquelle {

enum class GStreamerThumbnailErrorCode { fileNotFound, pipelineCreationFailed, notInitialized, noFrameExtracted };
std::string_view fixedText(GStreamerThumbnailErrorCode code);
using GStreamerThumbnailError = Error<GStreamerThumbnailErrorCode>;

// Still JPEG images of video files: one at an offset, or a series at many offsets from one paused
// pipeline (each image is the preroll picture after a flushing key-unit seek). The bounds are
// clamped to 1...kMaxDimension pixels and the quality to 0...100; the picture is scaled down to fit
// with square pixels and never scaled up. Offsets that are not finite numbers are refused (single)
// or skipped (batch); negative offsets are taken as 0. A key frame that begins at most 50 ms after
// an offset is the offset's own (KeyFrameSeek.h).
//
// Concurrency: no mutable state; concurrent calls build separate pipelines. Every call blocks its
// thread on GStreamer waits (a few seconds at most per image): call it on the media-start pool,
// never on an I/O thread or the shared blocking pool.
class GStreamerThumbnailGenerator {
 public:
  static constexpr std::int32_t kMaxDimension = 4096;
  static constexpr std::int64_t GST_SECOND = 1000000000;

  // The JPEG bytes (never empty). Throws GStreamerThumbnailError.
  std::string generateThumbnail(const std::string& path, double offsetSeconds, std::int32_t maxWidth,
                                std::int32_t maxHeight, std::int32_t quality) const;

  // Called with each image as it is made, in the order of the offsets; returning false ends the
  // batch.
  using ImageSink = std::function<bool(double offsetSeconds, std::string jpeg)>;
  // Makes images for `offsets`, in the order given (ascending order was measured no faster: every
  // image is a flushing key-unit seek and a preroll either way; duplicates are each answered), and
  // hands each to `sink`. Offsets whose seek or frame fails are skipped; three failures in a row,
  // or a bus error, end the batch. Throws GStreamerThumbnailError only for failures of the set-up.
  void generateBatchThumbnails(const std::string& path, std::span<const double> offsets, std::int32_t maxWidth,
                               std::int32_t maxHeight, std::int32_t quality, const ImageSink& sink) const;

  // The launch text of the pipeline for a file URI (bounds and quality already clamped).
  static std::string pipelineDescription(const std::string& uri, std::int32_t maxWidth, std::int32_t maxHeight,
                                         std::int32_t quality);

 private:
  AppLogger logger_{"GStreamerThumbnailGenerator"};
};

}  // namespace marquelle
