#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/ElementWatch.h"
#include "media/GstHandles.h"
#include "media/ProgressWait.h"

namespace marquelle {

// Counts the signs that a pipeline (or any element) is working: the bytes its sources read (pushed,
// or pulled by a demuxer), every buffer or buffer list that leaves a demuxer, parser, decoder,
// encoder or muxer or reaches a sink, and every element and pad added to it, from now on and as
// bins add them. A pipeline that prerolls, a probe that reads and an encoder that writes all move
// the count; a hung one does not. Only those pads are watched: the ones between them pass on the
// same buffers, and each watched pad costs its pipeline a call on every buffer.
//
// Counting stops when the object goes: its probes remove themselves at their next buffer, so a
// pipeline that plays on afterwards pays nothing for them.
//
// Concurrency: the probes and signal handlers run on GStreamer's streaming threads and only add
// to an atomic count; count() may be read from any thread.
class PipelineProgress {
 public:
  explicit PipelineProgress(GstElement* root);
  ~PipelineProgress();
  PipelineProgress(const PipelineProgress&) = delete;
  PipelineProgress& operator=(const PipelineProgress&) = delete;

  std::uint64_t count() const;
  // The count as a wait reads it; valid while this object lives.
  ProgressWait::Progress counter() const {
    return [this] { return count(); };
  }

  struct Counter;

 private:
  std::shared_ptr<Counter> counter_;
  gst::ElementPtr root_;
  gst::Watch rootPads_;
  gst::Watch elements_;
};

namespace gst {

// Waits for `element`'s pending state change to complete, as gst_element_get_state does, in short
// slices, for as long as `wait` lets it go on (a change of the element's own state counts as
// progress too); `giveUp` (asked after each slice, when given) returning true ends it within one
// slice (a stop, a failure on the bus). A wait that ended without the change answers
// GST_STATE_CHANGE_ASYNC, and `wait` tells whether it was judged a hang.
GstStateChangeReturn waitForStateWhileProgressing(GstElement* element, GstState* current, GstState* pending,
                                                  ProgressWait& wait, const std::function<bool()>& giveUp = {});

// Asks `element` for `state` on a thread of its own, for as long as `wait` lets it go on and
// `giveUp` (when given) does not end it: taking a pipeline to PAUSED starts its sources, which
// opens their files, and a demuxer that pulls reads from them there too, so a file on a disk or
// share that stopped answering holds the change in that open or read. The change's result; none
// when it was left running (it ends on its own once the read returns, and holds a reference to
// `element` until then).
std::optional<GstStateChangeReturn> changeStateWhileProgressing(GstElement* element, GstState state,
                                                                ProgressWait& wait,
                                                                const std::function<bool()>& giveUp = {});

// The log line for a change left running by changeStateWhileProgressing: how long was waited,
// why, and that the change is left to end on its own.
std::string stateChangeLeftText(GstState state, const ProgressWait& wait);

// Pulls a sample from `appSink` (its preroll sample with `preroll`) in short slices for as long as
// `wait` lets it go on; none when the wait ended first or the sink is at its end.
GstSample* pullWhileProgressing(GstElement* appSink, bool preroll, ProgressWait& wait);

}  // namespace gst

}  // namespace marquelle
