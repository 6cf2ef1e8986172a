#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>

namespace marquelle {

// A program stream that stamps none of its packets (a logo or a short sting, as some muxers write
// them) gives its demuxer no clock to seek by: mpegpsdemux, asked for any instant (0 included),
// lands at the end, and a start at an offset sends nothing. Such a stream plays from its start
// instead: its decoders stamp the pictures and sound from 0 as they go, and what reaches an encoder
// is made to begin at the offset (its first segment there moved to it, startFirstSegmentAt), so the
// encoder drops what lies before.
//
// Tells whether the first buffer the demuxer pushes carries neither a presentation nor a decoding
// time, and then calls `onUntimed` on the demuxer's streaming thread before that buffer goes on:
// before anything decoded from the stream reaches an encoder (a decoder sends its segment on with
// its first output). `demuxer` is the demuxer, or a bin that picks one (decodebin) whose demuxer is
// watched as it is added.
//
// Concurrency: one mutex guards the verdict and the callback, which runs under it; the destructor
// disarms the callback, so it never runs once the watcher is gone.
class UntimedStreamStart {
 public:
  UntimedStreamStart(GstElement* demuxer, std::function<void()> onUntimed);
  ~UntimedStreamStart();
  UntimedStreamStart(const UntimedStreamStart&) = delete;
  UntimedStreamStart& operator=(const UntimedStreamStart&) = delete;

  // True once the demuxer's first buffer came without a time.
  bool untimed() const;

 private:
  struct Shared;
  static void watchDemuxer(GstElement* demuxer, const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace marquelle
