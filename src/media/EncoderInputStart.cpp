/*
 * Notes the time of the first picture an encoder will keep, from a probe on its input pad. The
 * probe lets everything pass and writes the time once into a shared state; a flush-stop empties
 * that state, so the next kept picture sets it anew. seconds() reads it under the same lock.
 */
#include "media/EncoderInputStart.h"

namespace marquelle {

EncoderInputStart::EncoderInputStart(GstPad* encoderInput) {
  if (encoderInput == nullptr) return;
  probe_ = gst_pad_add_probe(
      encoderInput,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      &EncoderInputStart::onData, new std::shared_ptr<State>(state_),
      [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  // The reference is taken only for a probe that was added, so a null pad_ tells the destructor
  // there is nothing to undo.
  if (probe_ != 0) pad_ = GST_PAD(gst_object_ref(encoderInput));
}

EncoderInputStart::~EncoderInputStart() {
  if (pad_ == nullptr) return;
  gst_pad_remove_probe(pad_, probe_);
  gst_object_unref(pad_);
}

std::optional<double> EncoderInputStart::seconds() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->first) return std::nullopt;
  return static_cast<double>(*state_->first) / 1e9;
}

GstPadProbeReturn EncoderInputStart::onData(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  State& state = **static_cast<std::shared_ptr<State>*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
      std::lock_guard lock(state.mutex);
      state.first.reset();
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  {
    std::lock_guard lock(state.mutex);
    if (state.first) return GST_PAD_PROBE_OK;
  }
  GstClockTime start = GST_BUFFER_PTS(buffer);
  // The segment the encoder clips this picture with: the one the pad holds now.
  if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (segment->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(segment->start)) {
      const GstClockTime end =
          GST_BUFFER_DURATION_IS_VALID(buffer) ? start + GST_BUFFER_DURATION(buffer) : start;
      // With a segment from 1000 ms, a 40 ms picture at 960 is skipped, while an 80 ms one counts
      // from 1000. The second test keeps a picture without a duration that begins exactly at 1000.
      if (end <= segment->start && start < segment->start) {
        gst_event_unref(event);
        return GST_PAD_PROBE_OK;  // dropped by the encoder
      }
      if (start < segment->start) start = segment->start;
    }
    gst_event_unref(event);
  }
  std::lock_guard lock(state.mutex);
  // Looked at again because the lock was let go since the first check.
  if (!state.first) state.first = start;
  return GST_PAD_PROBE_OK;
}

}  // namespace marquelle
