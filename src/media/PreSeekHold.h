#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace marquelle {

// Makes the first segment that passes `pad` after this call begin no earlier than `startAt`
// (nanoseconds of stream time), moving its start and time together: some demuxers begin an accurate
// seek's segment at the key frame before the asked position, and an encoder (or a decoder) drops
// what lies before its segment, so what it sends begins at the asked instant. Later segments pass
// unchanged. Call it before the seek that makes that segment; with `afterFlush`, only a segment
// that follows a flush counts as the first (a demuxer may send its segment again before the seek).
void startFirstSegmentAt(GstPad* pad, gint64 startAt, bool afterFlush = false);

// Keeps what a pipeline decodes before its start seek from reaching its encoders, so a start at an
// offset writes nothing from the file's beginning; tells when data flows into every encoder (each
// branch is linked to the demuxer) and sends the seek up a branch to the demuxer.
//
// Why not seek in PAUSED as usual: a pipeline with a clock-synchronised element (the paced video
// branch) does not preroll (NO_PREROLL), so PAUSED is reached before the demuxer has pads and the
// seek finds nothing to go to; and once data has reached the HLS sink, a flushing seek leaves an
// empty first segment behind. Here nothing reaches the sink before the seek, and the seek waits
// until data reaches the hold. The seek goes up from an encoder's input, not through the pipeline:
// the HLS sink makes its own sink only for its first segment, so a seek sent to the pipeline's
// sinks finds no way up yet. A branch a decoder links late would miss a seek made before it is
// linked, so the seek waits for every branch (a branch that gets no data within kLateBranch of
// the first is given up on).
//
// Concurrency: the probes run on GStreamer's streaming threads; one mutex guards the state shared
// with them (kept alive by the probes until the pads drop them).
class PreSeekHold {
 public:
  enum class Outcome { dataArrived, released, gaveUp, timedOut };

  // Drops every buffer arriving at the given pads until release(), and the end of stream that
  // follows them (the end of what was read before the seek).
  explicit PreSeekHold(const std::vector<GstPad*>& pads);
  ~PreSeekHold();
  PreSeekHold(const PreSeekHold&) = delete;
  PreSeekHold& operator=(const PreSeekHold&) = delete;

  static constexpr std::chrono::seconds kLateBranch{3};

  // Waits until a buffer reached every pad (or one, and kLateBranch passed), the hold was released
  // (a stream that cannot be sought, see UntimedStreamStart), `giveUp` returns true (it is asked
  // every few milliseconds), or `timeout` passed.
  Outcome waitForData(std::chrono::milliseconds timeout, const std::function<bool()>& giveUp) const;
  // The same without a time limit: `giveUp` decides when to stop waiting.
  Outcome waitForData(const std::function<bool()>& giveUp) const;
  // Sends `seek` (taken) upstream from a pad that data reached; false when none did or it failed.
  bool seek(GstEvent* seek);
  // Lets buffers through from now on and removes the buffer probes. (Each pad already lets data
  // through once the seek's flush has passed it: that data is from the new position.) When no seek
  // went up, an end of stream held back is sent on: it is the stream's only one. With
  // `startAt`, each pad's first segment after that begins no earlier than it (in nanoseconds of
  // stream time): some demuxers start an accurate seek's segment at the key frame before, and the
  // encoders clip what lies outside their segment. Safe from any thread (a streaming thread may
  // release the hold while the start waits for data); a second call does nothing.
  void release(std::optional<gint64> startAt = std::nullopt);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<GstPad*> reached;  // guarded; pads data reached (not owned: the hold's probes keep them)
    std::vector<GstPad*> flushed;  // guarded; pads the seek's flush has passed: their data is new
    std::vector<GstPad*> heldEnds;  // guarded; pads whose end of stream arrived before their flush
    bool seeking = false;          // guarded; the seek is being sent
    bool seekSent = false;         // guarded; a seek went up to the demuxer
    std::chrono::steady_clock::time_point firstArrival;  // guarded
    bool released = false;         // guarded
  };
  static GstPadProbeReturn onFlow(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  std::shared_ptr<State> state_;
  std::size_t pads_ = 0;
  // Held for the whole of release(), so the hold is not destroyed while another thread releases it.
  std::mutex releaseMutex_;
  std::vector<std::pair<GstPad*, gulong>> probes_;  // each pad holds one reference while listed
};

}  // namespace marquelle
