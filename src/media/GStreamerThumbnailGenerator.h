#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "logging/AppLogger.h"
#include "media/ProgressWait.h"
#include "platform/Error.h"

namespace marquelle {

enum class GStreamerThumbnailErrorCode { fileNotFound, pipelineCreationFailed, notInitialized, noFrameExtracted };
std::string_view fixedText(GStreamerThumbnailErrorCode code);
using GStreamerThumbnailError = Error<GStreamerThumbnailErrorCode>;

// Still JPEG images of video files: one at an offset, or a series at many offsets from one paused
// pipeline (each image is the preroll picture after a flushing key-unit seek). The bounds are
// clamped to 1...kMaxDimension pixels and the quality to 0...100; the picture is set upright as the
// stream's orientation tag says (a phone's portrait video), then scaled down to fit with square
// pixels and never scaled up. Offsets that are not finite numbers are refused (single)
// or skipped (batch); negative offsets are taken as 0. A key frame that begins at most 50 ms after
// an offset is the offset's own (KeyFrameSeek.h).
//
// Its waits follow the pipeline's progress, not the clock (ProgressWait): on a busy machine a
// preroll or a picture is late, not missing, and fails only once nothing has moved for the wait's
// stall limit (or its ceiling is reached): the error keeps its fixed text, the cause goes to the log.
//
// Concurrency: no mutable state; concurrent calls build separate pipelines. Every call blocks its
// thread on GStreamer waits (a few seconds per image when idle): call it on the media-start pool,
// never on an I/O thread or the shared blocking pool.
class GStreamerThumbnailGenerator {
 public:
  static constexpr std::int32_t kMaxDimension = 4096;

  struct Waits {
    // The pipeline's first preroll.
    ProgressLimits preroll = ProgressLimits::hangAfter(std::chrono::seconds(3));
    // Each picture: the preroll after its seek, and the picture itself.
    ProgressLimits frame = ProgressLimits::hangAfter(std::chrono::seconds(2));
  };

  GStreamerThumbnailGenerator() = default;
  explicit GStreamerThumbnailGenerator(Waits waits) : waits_(std::move(waits)) {}

  // The JPEG bytes (never empty). Throws GStreamerThumbnailError.
  std::string generateThumbnail(const std::string& path, double offsetSeconds, std::int32_t maxWidth,
                                std::int32_t maxHeight, std::int32_t quality) const;

  // Called with each image as it is made, in the order of the offsets; returning false ends the
  // batch.
  using ImageSink = std::function<bool(double offsetSeconds, std::string jpeg)>;
  // Makes images for `offsets`, in the order given (ascending order was measured no faster: every
  // image is a flushing key-unit seek and a preroll either way; duplicates are each answered), and
  // hands each to `sink`. Offsets whose seek or frame fails are skipped; three failures in a row,
  // or a bus error, end the batch. A first preroll that stalls fails the first offset alone: the
  // next ones wait for it (each as long as for a picture) and go on once it comes. Throws
  // GStreamerThumbnailError only for failures of the set-up.
  void generateBatchThumbnails(const std::string& path, std::span<const double> offsets, std::int32_t maxWidth,
                               std::int32_t maxHeight, std::int32_t quality, const ImageSink& sink) const;

  // One batch's pipeline, held paused from frame to frame: each frame is a flushing key-unit seek
  // and the picture the paused pipeline then holds. A caller can so make its frames one at a time
  // (and let others have a turn in between) without building the pipeline again. Its calls block
  // like the generator's; one thread at a time. The pipeline is released by close() or when the
  // batch goes.
  class Batch {
   public:
    enum class Step {
      image,    // `jpeg` holds the frame
      skipped,  // this offset gave no frame; the batch goes on
      ended,    // the batch must end: a bus error, or the third offset in a row without a frame
    };
    struct Frame {
      Step step = Step::skipped;
      std::string jpeg;
    };

    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();

    Frame frameAt(double offsetSeconds);
    // Logs the batch's end and releases the pipeline (once).
    void close();

   private:
    friend class GStreamerThumbnailGenerator;
    struct Pipeline;
    Batch(const AppLogger& logger, const Waits& waits, std::unique_ptr<Pipeline> pipeline, std::size_t offsetCount);

    const AppLogger& logger_;
    const Waits& waits_;
    std::unique_ptr<Pipeline> pipeline_;
    std::size_t offsetCount_;
    int failures_ = 0;
    bool firstItem_ = true;
  };

  // Opens the pipeline of a batch of `offsetCount` frames (at least one). Throws
  // GStreamerThumbnailError for failures of the set-up; a first preroll that stalls is the first
  // frame's failure, not the batch's. The batch must not outlive the generator.
  std::unique_ptr<Batch> openBatch(const std::string& path, std::size_t offsetCount, std::int32_t maxWidth,
                                   std::int32_t maxHeight, std::int32_t quality) const;

  // The launch text of the pipeline for a file URI (bounds and quality already clamped).
  static std::string pipelineDescription(const std::string& uri, std::int32_t maxWidth, std::int32_t maxHeight,
                                         std::int32_t quality);

 private:
  AppLogger logger_{"GStreamerThumbnailGenerator"};
  Waits waits_;
};

}  // namespace marquelle
