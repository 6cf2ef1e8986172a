#include "media/GStreamerThumbnailGenerator.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "media/ElementWatch.h"
#include "media/GStreamerInitializer.h"
#include "media/GstHandles.h"
#include "media/KeyFrameSeek.h"
#include "media/PipelineProgress.h"
#include "media/WorkLeftRunning.h"

namespace marquelle {

std::string_view fixedText(GStreamerThumbnailErrorCode code) {
  switch (code) {
    case GStreamerThumbnailErrorCode::fileNotFound: return "Media file not found: ";
    case GStreamerThumbnailErrorCode::pipelineCreationFailed: return "Failed to create GStreamer pipeline: ";
    case GStreamerThumbnailErrorCode::notInitialized: return "GStreamer is not initialized";
    case GStreamerThumbnailErrorCode::noFrameExtracted: return "No video frame could be extracted";
  }
  return "";
}

namespace {

using Code = GStreamerThumbnailErrorCode;

// The shortest text that reads back as the same double, always with a fractional part.
std::string offsetText(double seconds) {
  std::string text = fmt::format("{}", seconds);
  if (std::isfinite(seconds) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Nanoseconds a seek to an offset asks for (KeyFrameSeek.h); none for offsets that are not
// finite numbers or do not fit.
std::optional<gint64> position(double seconds) { return keyFrameSeekPosition(seconds); }

// A built pipeline with its bus, app sink and progress; set to NULL when it goes.
struct BuiltPipeline {
  gst::ElementPtr pipeline;
  gst::BusPtr bus;
  gst::ElementPtr sink;
  std::unique_ptr<PipelineProgress> progress;
  // The first preroll stalled and is still pending (a batch goes on without it).
  bool prerollPending = false;

  BuiltPipeline() = default;
  BuiltPipeline(BuiltPipeline&&) = default;
  BuiltPipeline& operator=(BuiltPipeline&&) = default;
  ~BuiltPipeline() {
    // One stuck in a read of its source is left to release itself once the read returns.
    if (pipeline) releasePipeline(std::move(pipeline), AppLogger("GStreamerThumbnailGenerator"));
  }
};

class BusChecker {
 public:
  explicit BusChecker(const AppLogger& logger) : logger_(logger) {}

  // The error the bus holds (or a linking failure among its warnings); none otherwise.
  std::optional<std::string> check(GstBus* bus) const {
    if (GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      const gst::MessageDetail detail = gst::messageDetail(error, "Unknown error");
      gst_message_unref(error);
      logger_.error("GStreamer ERROR: " + detail.text);
      logger_.debug("Debug info: " + detail.debug);
      return detail.text;
    }
    GstMessage* warning = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
    if (warning == nullptr) return std::nullopt;
    const gst::MessageDetail detail = gst::messageDetail(warning, "Unknown warning");
    gst_message_unref(warning);
    const std::string& message = detail.text;
    logger_.warning("GStreamer WARNING: " + message);
    logger_.debug("Debug info: " + detail.debug);
    if (message.find("linking failed") != std::string::npos || message.find("Delayed linking") != std::string::npos) {
      return "Pipeline linking failed: " + message;
    }
    return std::nullopt;
  }

 private:
  const AppLogger& logger_;
};

std::int32_t clampDimension(std::int32_t value) {
  return std::clamp<std::int32_t>(value, 1, GStreamerThumbnailGenerator::kMaxDimension);
}

// The bounds a frame is wanted at, for the decoder set-up below.
struct FrameBounds {
  std::int32_t width = 1;
  std::int32_t height = 1;
};

// libav decoders whose codec can decode at a half, a quarter or an eighth of the picture size.
bool decodesAtLowerResolution(GstElement* element) {
  static constexpr std::string_view kNames[] = {"avdec_mpeg2video", "avdec_mpegvideo", "avdec_mpeg4", "avdec_h263",
                                                "avdec_flv", "avdec_msmpeg4", "avdec_msmpeg4v1", "avdec_msmpeg4v2",
                                                "avdec_wmv1", "avdec_wmv2", "avdec_mjpeg", "avdec_dvvideo"};
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  const std::string_view name = GST_OBJECT_NAME(factory);
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Once the coded size is known: the smallest decoding size that still covers the wanted bounds.
GstPadProbeReturn chooseDecodingSize(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  int width = 0;
  int height = 0;
  const GstStructure* structure = caps != nullptr && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  if (structure != nullptr && gst_structure_get_int(structure, "width", &width) &&
      gst_structure_get_int(structure, "height", &height)) {
    const auto* bounds = static_cast<const FrameBounds*>(data);
    int shift = 0;
    while (shift < 2 && (width >> (shift + 1)) >= bounds->width && (height >> (shift + 1)) >= bounds->height) ++shift;
    if (shift > 0) {
      gst::ElementPtr decoder(gst_pad_get_parent_element(pad));
      if (decoder) g_object_set(decoder.get(), "lowres", shift, nullptr);
    }
  }
  return GST_PAD_PROBE_REMOVE;
}

// Each decoder the pipeline plugs is set up for one still picture:
//   - a transport stream seeks to a byte position, not to a key frame: the pictures decoded before
//     the next key frame lack their references and come out as grey smears, so decoders that can
//     tell drop them and the frame taken is always a whole one;
//   - one picture needs no frame threads: each would hold its own pictures (hundreds of MiB for a
//     4K film) and delay the first one; two slice threads decode it as fast;
//   - where the codec allows, the picture is decoded at the smallest size that covers the bounds.
void prepareDecoder(GstElement* element, const FrameBounds& bounds) {
  GObjectClass* type = G_OBJECT_GET_CLASS(element);
  if (g_object_class_find_property(type, "output-corrupt") != nullptr) {
    g_object_set(element, "output-corrupt", FALSE, nullptr);
  }
  if (g_object_class_find_property(type, "max-threads") != nullptr &&
      g_object_class_find_property(type, "thread-type") != nullptr) {
    constexpr guint kSliceThreads = 2;
    g_object_set(element, "thread-type", kSliceThreads, "max-threads", 2, nullptr);
  }
  if (g_object_class_find_property(type, "lowres") != nullptr && decodesAtLowerResolution(element)) {
    gst::PadPtr sink(gst_element_get_static_pad(element, "sink"));
    if (sink) {
      gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, chooseDecodingSize,
                        new FrameBounds(bounds),
                        [](gpointer data) { delete static_cast<FrameBounds*>(data); });
    }
  }
}


// What a first preroll that stalls means: the single thumbnail's failure, or only the first item's
// of a batch, whose next items wait for the preroll still pending.
enum class PrerollStall { fails, leftPending };

// Builds the pipeline, sets PAUSED and waits for its preroll while it makes progress.
BuiltPipeline openPaused(const std::string& path, std::int32_t maxWidth, std::int32_t maxHeight, std::int32_t quality,
                         const ProgressLimits& limits, const AppLogger& logger, PrerollStall stall) {
  GError* rawError = nullptr;
  const std::string description = GStreamerThumbnailGenerator::pipelineDescription(
      "", clampDimension(maxWidth), clampDimension(maxHeight), std::clamp<std::int32_t>(quality, 0, 100));
  GstElement* element = gst_parse_launch(description.c_str(), &rawError);
  gst::ErrorPtr error(rawError);
  if (element == nullptr || error) {
    if (element != nullptr) gst_object_unref(element);
    throw GStreamerThumbnailError(Code::pipelineCreationFailed,
                                  error && error->message ? error->message : "Unknown error");
  }
  BuiltPipeline built;
  built.pipeline.reset(element);
  // The file's URI is set as a property, never spliced into the launch text.
  gst::CharPtr uri(gst_filename_to_uri(path.c_str(), nullptr));
  gst::ElementPtr decode(gst_bin_get_by_name(GST_BIN(element), "decode"));
  if (!uri || !decode) throw GStreamerThumbnailError(Code::pipelineCreationFailed, "Could not set the file URI");
  g_object_set(decode.get(), "uri", uri.get(), nullptr);
  gst::forEachElement(element, [bounds = FrameBounds{clampDimension(maxWidth), clampDimension(maxHeight)}](
                                   GstElement* added, gst::Found) { prepareDecoder(added, bounds); });
  built.bus.reset(gst_element_get_bus(element));
  if (!built.bus) throw GStreamerThumbnailError(Code::pipelineCreationFailed, "Could not get pipeline bus");
  built.sink.reset(gst_bin_get_by_name(GST_BIN(element), "sink"));
  if (!built.sink) throw GStreamerThumbnailError(Code::pipelineCreationFailed, "Could not get appsink");

  built.progress = std::make_unique<PipelineProgress>(element);

  const BusChecker bus(logger);
  // One wait for the change (it opens the file, which on a disk that stopped answering does not
  // return) and the preroll.
  ProgressWait wait(limits, built.progress->counter());
  const std::optional<GstStateChangeReturn> changed =
      gst::changeStateWhileProgressing(element, GST_STATE_PAUSED, wait);
  if (changed == GST_STATE_CHANGE_FAILURE) {
    // The bus's own error goes to the log; the caller gets the fixed text.
    bus.check(built.bus.get());
    throw GStreamerThumbnailError(Code::pipelineCreationFailed, "Failed to set pipeline to PAUSED");
  }
  if (!changed) logger.warning(gst::stateChangeLeftText(GST_STATE_PAUSED, wait));
  // A change left running is a preroll still pending.
  const GstStateChangeReturn result =
      changed ? gst::waitForStateWhileProgressing(element, nullptr, nullptr, wait) : GST_STATE_CHANGE_ASYNC;
  if (const auto text = bus.check(built.bus.get())) throw GStreamerThumbnailError(Code::pipelineCreationFailed, *text);
  if (result == GST_STATE_CHANGE_ASYNC) {
    logger.warning(fmt::format("The pipeline did not preroll: {} after {:.1f} s", wait.reason(), wait.elapsedSeconds()));
    if (stall == PrerollStall::leftPending) {
      built.prerollPending = true;
      return built;
    }
    throw GStreamerThumbnailError(Code::noFrameExtracted, "");
  } else if (result == GST_STATE_CHANGE_FAILURE) {
    const auto text = bus.check(built.bus.get());
    throw GStreamerThumbnailError(Code::pipelineCreationFailed, text.value_or("Failed waiting for PAUSED state"));
  }
  return built;
}

void checkReady(const std::string& path) {
  if (!GStreamerInitializer::shared().isInitialized()) throw GStreamerThumbnailError(Code::notInitialized, "");
  std::error_code error;
  if (!std::filesystem::exists(path, error)) throw GStreamerThumbnailError(Code::fileNotFound, path);
}

// The bytes of a sample's buffer; empty when there are none or it cannot be mapped.
std::string copyBytes(GstSample* sample) {
  if (sample == nullptr) return {};
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr) return {};
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return {};
  std::string bytes(reinterpret_cast<const char*>(map.data), map.size);
  gst_buffer_unmap(buffer, &map);
  return bytes;
}

constexpr GstSeekFlags kSeekFlags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT);

}  // namespace

std::string GStreamerThumbnailGenerator::pipelineDescription(const std::string& uri, std::int32_t maxWidth,
                                                             std::int32_t maxHeight, std::int32_t quality) {
  // A one-pixel bound is a fixed size: a range needs two different ends.
  const auto range = [](std::int32_t bound) { return bound > 1 ? fmt::format("[1,{}]", bound) : std::string("1"); };
  // A JPEG (JFIF) is full-range YCbCr with the BT.601 matrix: black is 0 and white 255. Films are
  // video range (16 to 235), often with another matrix, so the scaled picture is converted: to RGB
  // first, at 16 bits a channel, and from there to full-range 4:2:0 for the encoder. Asked for
  // directly, the converter leaves the levels alone when both sides share a matrix, and its 8-bit
  // matrices turn video white into 253; RGB given to the encoder is stored as RGB components,
  // which not every viewer reads.
  return fmt::format(
      "uridecodebin{} name=decode ! videoconvert ! videoflip video-direction=auto ! videoscale ! "
      "video/x-raw,width={},height={},pixel-aspect-ratio=1/1 ! videoconvert ! video/x-raw,format=ARGB64 ! "
      "videoconvert ! video/x-raw,format=I420,colorimetry=1:4:0:0 ! jpegenc quality={} ! appsink name=sink "
      "max-buffers=1 drop=true",
      uri.empty() ? std::string() : " uri=\"" + uri + "\"", range(maxWidth), range(maxHeight), quality);
}

std::string GStreamerThumbnailGenerator::generateThumbnail(const std::string& path, double offsetSeconds,
                                                           std::int32_t maxWidth, std::int32_t maxHeight,
                                                           std::int32_t quality) const {
  logger_.debug("Handling request for thumbnail = " + logClientText(path));
  checkReady(path);
  const std::optional<gint64> target = position(offsetSeconds);
  if (!target) {
    throw GStreamerThumbnailError(Code::pipelineCreationFailed, "Seek failed: offset " + offsetText(offsetSeconds) +
                                                                     " is not a usable position");
  }
  logger_.info(fmt::format("Generating thumbnail for: {} at {}s", logClientText(path), offsetText(offsetSeconds)));
  BuiltPipeline built = openPaused(path, maxWidth, maxHeight, quality, waits_.preroll, logger_, PrerollStall::fails);
  const BusChecker bus(logger_);
  GstElement* pipeline = built.pipeline.get();

  if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME, kSeekFlags, *target)) {
    if (const auto text = bus.check(built.bus.get())) {
      throw GStreamerThumbnailError(Code::pipelineCreationFailed, "Seek failed: " + *text);
    }
    logger_.warning("Seek to " + offsetText(offsetSeconds) + "s failed, extracting from current position");
  }
  // One wait for the preroll after the seek and the picture itself.
  ProgressWait wait(waits_.frame, built.progress->counter());
  gst::waitForStateWhileProgressing(pipeline, nullptr, nullptr, wait);
  if (const auto text = bus.check(built.bus.get())) throw GStreamerThumbnailError(Code::pipelineCreationFailed, *text);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  if (const auto text = bus.check(built.bus.get())) throw GStreamerThumbnailError(Code::pipelineCreationFailed, *text);

  gst::SamplePtr sample(gst::pullWhileProgressing(built.sink.get(), false, wait));
  std::string bytes = copyBytes(sample.get());
  sample.reset();
  if (!wait.ended()) gst_element_set_state(pipeline, GST_STATE_NULL);
  if (const auto text = bus.check(built.bus.get())) logger_.error("Error during thumbnail generation: " + *text);
  if (bytes.empty()) {
    logger_.error(fmt::format("No frame extracted for {} at offset {}{}", logClientText(path), offsetText(offsetSeconds),
                              wait.ended() ? ": " + wait.reason() : std::string()));
    throw GStreamerThumbnailError(Code::noFrameExtracted, "");
  }
  logger_.info(fmt::format("Generated thumbnail: {} bytes", bytes.size()));
  return bytes;
}

struct GStreamerThumbnailGenerator::Batch::Pipeline {
  BuiltPipeline built;
};

GStreamerThumbnailGenerator::Batch::Batch(const AppLogger& logger, const Waits& waits,
                                          std::unique_ptr<Pipeline> pipeline, std::size_t offsetCount)
    : logger_(logger), waits_(waits), pipeline_(std::move(pipeline)), offsetCount_(offsetCount) {}

GStreamerThumbnailGenerator::Batch::~Batch() { close(); }

void GStreamerThumbnailGenerator::Batch::close() {
  if (!pipeline_) return;
  // The count asked for, whatever was made of it.
  logger_.info(fmt::format("Batch thumbnail generation completed for {} offsets", offsetCount_));
  pipeline_.reset();
}

GStreamerThumbnailGenerator::Batch::Frame GStreamerThumbnailGenerator::Batch::frameAt(double offset) {
  if (!pipeline_) return {Step::ended, {}};
  BuiltPipeline& built = pipeline_->built;
  const BusChecker bus(logger_);
  GstElement* pipeline = built.pipeline.get();
  const auto failed = [&] {
    if (++failures_ < 3) return Frame{Step::skipped, {}};
    logger_.warning("3 consecutive failures in batch thumbnails, likely EOS - stopping");
    return Frame{Step::ended, {}};
  };
  if (built.prerollPending) {
    // The first preroll stalled (a source whose reads stopped for a while): that stall was the
    // first item's wait, and it fails alone. Each later item first waits, as long as it would for
    // its own picture, for the preroll still pending, and seeks only once there is a pipeline to
    // seek in.
    if (firstItem_) {
      firstItem_ = false;
      logger_.warning("No frame extracted at offset " + offsetText(offset) + "s in batch: the pipeline did not preroll");
      return failed();
    }
    ProgressWait prerolling(waits_.frame, built.progress->counter());
    const GstStateChangeReturn result = gst::waitForStateWhileProgressing(pipeline, nullptr, nullptr, prerolling);
    if (const auto text = bus.check(built.bus.get())) {
      logger_.error("Bus error while the batch waited for its preroll: " + *text);
      return {Step::ended, {}};
    }
    if (result != GST_STATE_CHANGE_SUCCESS && result != GST_STATE_CHANGE_NO_PREROLL) {
      logger_.warning("No frame extracted at offset " + offsetText(offset) + "s in batch: the pipeline has not " +
                      "prerolled" + (prerolling.ended() ? ": " + prerolling.reason() : std::string()));
      return failed();
    }
    built.prerollPending = false;
    logger_.info("The batch's pipeline prerolled late; going on at " + offsetText(offset) + "s");
  }
  firstItem_ = false;
  const std::optional<gint64> target = position(offset);
  if (!target || !gst_element_seek_simple(pipeline, GST_FORMAT_TIME, kSeekFlags, *target)) {
    logger_.warning("Batch seek to " + offsetText(offset) + "s failed, skipping offset");
    return failed();
  }
  // One wait for the preroll after the seek and its picture.
  ProgressWait wait(waits_.frame, built.progress->counter());
  if (gst::waitForStateWhileProgressing(pipeline, nullptr, nullptr, wait) ==
      GST_STATE_CHANGE_FAILURE) {
    logger_.warning("State change failure after seek to " + offsetText(offset) + "s, skipping offset");
    return failed();
  }
  if (const auto text = bus.check(built.bus.get())) {
    logger_.error("Bus error after seek to " + offsetText(offset) + "s: " + *text);
    return {Step::ended, {}};
  }
  gst::SamplePtr sample(gst::pullWhileProgressing(built.sink.get(), true, wait));
  if (const auto text = bus.check(built.bus.get())) {
    logger_.error("Bus error during preroll pull at " + offsetText(offset) + "s: " + *text);
    return {Step::ended, {}};
  }
  if (!sample) {
    logger_.warning("No frame extracted at offset " + offsetText(offset) + "s in batch" +
                    (wait.ended() ? ": " + wait.reason() : std::string()));
    return failed();
  }
  std::string bytes = copyBytes(sample.get());
  sample.reset();
  if (bytes.empty()) return failed();
  failures_ = 0;
  logger_.debug(fmt::format("Batch thumbnail at {}s: {} bytes", offsetText(offset), bytes.size()));
  return {Step::image, std::move(bytes)};
}

std::unique_ptr<GStreamerThumbnailGenerator::Batch> GStreamerThumbnailGenerator::openBatch(
    const std::string& path, std::size_t offsetCount, std::int32_t maxWidth, std::int32_t maxHeight,
    std::int32_t quality) const {
  logger_.info(fmt::format("Batch thumbnail generation starting for {} with {} offsets", logClientText(path),
                           offsetCount));
  checkReady(path);
  auto pipeline = std::make_unique<Batch::Pipeline>();
  pipeline->built = openPaused(path, maxWidth, maxHeight, quality, waits_.preroll, logger_, PrerollStall::leftPending);
  return std::unique_ptr<Batch>(new Batch(logger_, waits_, std::move(pipeline), offsetCount));
}

void GStreamerThumbnailGenerator::generateBatchThumbnails(const std::string& path, std::span<const double> offsets,
                                                          std::int32_t maxWidth, std::int32_t maxHeight,
                                                          std::int32_t quality, const ImageSink& sink) const {
  if (offsets.empty()) {
    logger_.info(fmt::format("Batch thumbnail generation starting for {} with 0 offsets", logClientText(path)));
    checkReady(path);
    return;
  }
  const std::unique_ptr<Batch> batch = openBatch(path, offsets.size(), maxWidth, maxHeight, quality);
  for (const double offset : offsets) {
    Batch::Frame frame = batch->frameAt(offset);
    if (frame.step == Batch::Step::ended) break;
    if (frame.step == Batch::Step::skipped) continue;
    if (!sink(offset, std::move(frame.jpeg))) {
      logger_.info("Batch thumbnail task cancelled, stopping");
      break;
    }
  }
  batch->close();
}

}  // namespace marquelle
