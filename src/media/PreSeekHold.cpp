/*
 * Drops what reaches a set of pads until a seek's flush has passed them or the hold is released.
 * Probe callbacks on the streaming threads record arrivals, flushes and ends in a shared state,
 * which a starting thread waits on before it sends its seek. The order is construct, wait for
 * data, seek, release; the seek has a pad to start from only after data has arrived. Release can
 * also correct the start of each pad's next segment, through a second, one-shot probe.
 */
#include "media/PreSeekHold.h"

#include <algorithm>

namespace marquelle {

PreSeekHold::PreSeekHold(const std::vector<GstPad*>& pads) : state_(std::make_shared<State>()) {
  for (GstPad* pad : pads) {
    if (pad == nullptr) continue;
    // Each probe gets its own heap-allocated shared_ptr, deleted by the destroy callback, so a
    // callback still running while the hold goes away keeps a valid state.
    const gulong id = gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                     GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        &PreSeekHold::onFlow, new std::shared_ptr<State>(state_),
        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    if (id != 0) probes_.emplace_back(GST_PAD(gst_object_ref(pad)), id);
  }
  // Only pads that really got a probe are counted; a null pad would otherwise be waited for
  // although it can never report data.
  pads_ = probes_.size();
}

PreSeekHold::~PreSeekHold() { release(); }

GstPadProbeReturn PreSeekHold::onFlow(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  State& state = **static_cast<std::shared_ptr<State>*>(data);
  std::lock_guard lock(state.mutex);
  if (state.released) return GST_PAD_PROBE_OK;
  const bool flushed = std::find(state.flushed.begin(), state.flushed.end(), pad) != state.flushed.end();
  // A flush always passes, but it marks the pad only after seek() has set `seeking`; an earlier
  // flush says nothing about the new position.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
    // Once the seek's flush has passed, what follows on this pad is from the new position.
    if (state.seeking && GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP && !flushed) {
      state.flushed.push_back(pad);
    }
    return GST_PAD_PROBE_OK;
  }
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    // A short file can be read to its end before the seek is made (on a loaded machine). That end
    // belongs to the data dropped here: past the encoders it would end the output before the
    // seek's data arrives (the HLS sink then waits for ever for a part that has ended).
    if (flushed || GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
    if (std::find(state.heldEnds.begin(), state.heldEnds.end(), pad) == state.heldEnds.end()) {
      state.heldEnds.push_back(pad);
    }
    return GST_PAD_PROBE_DROP;
  }
  if (flushed) return GST_PAD_PROBE_OK;
  if (std::find(state.reached.begin(), state.reached.end(), pad) == state.reached.end()) {
    // The first buffer on any pad starts the kLateBranch countdown for the others.
    if (state.reached.empty()) state.firstArrival = std::chrono::steady_clock::now();
    state.reached.push_back(pad);
    state.arrived.notify_all();
  }
  return GST_PAD_PROBE_DROP;
}

PreSeekHold::Outcome PreSeekHold::waitForData(std::chrono::milliseconds timeout,
                                              const std::function<bool()>& giveUp) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool late = false;
  // The deadline is folded into the give-up callback, and `late` later tells the two apart. Data
  // is checked before the callback, so data present at the deadline still counts as arrived.
  const Outcome outcome = waitForData([&] {
    late = std::chrono::steady_clock::now() >= deadline;
    return late || (giveUp && giveUp());
  });
  return outcome == Outcome::gaveUp && late ? Outcome::timedOut : outcome;
}

PreSeekHold::Outcome PreSeekHold::waitForData(const std::function<bool()>& giveUp) const {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (state_->released) return Outcome::released;
    // With three pads of which two have data, the first at 10 s, the wait ends at 13 s. With no
    // data at all it never ends here, even when no pad is held.
    if (!state_->reached.empty() &&
        (state_->reached.size() >= pads_ || now - state_->firstArrival >= kLateBranch)) {
      return Outcome::dataArrived;
    }
    // Called with the state's mutex held, so `giveUp` must not call release() or seek() on this
    // hold: it would lock the same mutex again.
    if (giveUp && giveUp()) return Outcome::gaveUp;
    // The short slice lets `giveUp` and the late-branch limit be checked even when no pad
    // notifies.
    state_->arrived.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool PreSeekHold::seek(GstEvent* seek) {
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->reached.empty()) pad = GST_PAD(gst_object_ref(state_->reached.front()));
    state_->seeking = true;
  }
  if (pad == nullptr) {
    gst_event_unref(seek);
    return false;
  }
  // An upstream event pushed from a sink pad goes to its peer, up the branch.
  const bool sent = gst_pad_push_event(pad, seek);
  gst_object_unref(pad);
  if (sent) {
    std::lock_guard lock(state_->mutex);
    state_->seekSent = true;
  }
  return sent;
}

void PreSeekHold::release(std::optional<gint64> startAt) {
  std::lock_guard releasing(releaseMutex_);
  std::vector<GstPad*> endsToSend;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->released) return;
    state_->released = true;
    // After a seek the demuxer sends its end again; without one, the end held here is the only one.
    if (!state_->seekSent) endsToSend = state_->heldEnds;
    state_->arrived.notify_all();
  }
  // Runs without the state's mutex, as a sent end of stream runs downstream code on this thread.
  // The segment probe is added before that end is sent.
  for (auto& [pad, id] : probes_) {
    gst_pad_remove_probe(pad, id);
    if (startAt) startFirstSegmentAt(pad, *startAt);
    if (std::find(endsToSend.begin(), endsToSend.end(), pad) != endsToSend.end()) {
      gst_pad_send_event(pad, gst_event_new_eos());
    }
    gst_object_unref(pad);
  }
  probes_.clear();
}

namespace {

struct SegmentStart {
  gint64 startAt = 0;
  bool waitsForFlush = false;  // touched only on the pad's streaming thread
};

GstPadProbeReturn raiseSegmentStart(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  auto& wanted = *static_cast<SegmentStart*>(data);
  // Handled before the segment test, so the segment right after the flush is the one that counts.
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) wanted.waitsForFlush = false;
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT || wanted.waitsForFlush) return GST_PAD_PROBE_OK;
  const gint64 startAt = wanted.startAt;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  // Segments in other formats, played in reverse or already starting late enough stay as they are,
  // yet still use up the probe.
  if (segment->format == GST_FORMAT_TIME && segment->rate > 0 && GST_CLOCK_TIME_IS_VALID(segment->start) &&
      static_cast<gint64>(segment->time) < startAt) {
    GstSegment moved;
    gst_segment_copy_into(segment, &moved);
    // For a segment with start and time at 8 s and `startAt` at 10 s the shift is 2 s, and both
    // become 10 s. A stop at 9 s would then lie before the start, so it is raised to 10 s.
    const auto shift = static_cast<guint64>(startAt - static_cast<gint64>(segment->time));
    moved.start += shift;
    moved.time += shift;
    moved.position = moved.start;
    if (GST_CLOCK_TIME_IS_VALID(moved.stop) && moved.stop < moved.start) moved.stop = moved.start;
    GstEvent* replacement = gst_event_new_segment(&moved);
    // Keeping the sequence number lets downstream still match the segment to its seek.
    gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
  }
  // Only the first segment.
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace

void startFirstSegmentAt(GstPad* pad, gint64 startAt, bool afterFlush) {
  if (pad == nullptr) return;
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    &raiseSegmentStart, new SegmentStart{startAt, afterFlush},
                    [](gpointer data) { delete static_cast<SegmentStart*>(data); });
}

}  // namespace marquelle
