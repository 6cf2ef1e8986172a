#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>

// Watches that reach what a pipeline holds now and what it makes later: every element of a bin,
// however deep (decodebin adds its demuxer, parsers and decoders as it finds the streams), and
// every pad of an element (a demuxer adds its outputs as it reads). Each starts by listening and
// only then looks at what is there, so nothing added meanwhile is missed, and each element or pad
// is handed over once per watch, even when the listener and the look both see it.
//
// A watch lives as long as what it watches: its handler and closure go when the bin or element is
// disposed (and nested watches made inside a closure go with their own elements), so a closure may
// hold what its probes need without anyone releasing it. stop() ends a watch sooner.
//
// Concurrency: a closure runs on the thread that finds the element or pad: the caller's for what is
// there at the start, the adding thread (often a streaming thread) for what comes later; calls for
// different elements may run at once. Which watches have seen an object is kept on the object
// itself under one process-wide mutex.
namespace marquelle::gst {

// Whether a watch found an element or pad already there when it began, or as it was added.
enum class Found { present, added };

// A running watch. Copies share it; letting every copy go leaves it running for the life of what
// it watches.
class Watch {
 public:
  Watch() = default;

  // No call begins after this returns (one already running finishes) and the handler on the
  // watched object goes, so the closure is freed once no copy holds it. Watches the closure made
  // of elements or pads it was handed are theirs to stop.
  void stop();

  struct State;

 private:
  friend Watch forEachElement(GstElement*, std::function<void(GstElement*, Found)>);
  friend Watch forEachPad(GstElement*, GstPadDirection, std::function<void(GstPad*, Found)>);
  explicit Watch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Calls `each` once for every element inside `bin` at any depth (not `bin` itself): those there now,
// then each as it is added to `bin` or to any bin inside it, the children of an added bin included.
// Not a bin: nothing is called and the watch does nothing.
Watch forEachElement(GstElement* bin, std::function<void(GstElement*, Found)> each);

// Calls `each` once for every pad of `element` going `direction` (GST_PAD_UNKNOWN: every pad),
// those it has now and each it adds later.
Watch forEachPad(GstElement* element, GstPadDirection direction, std::function<void(GstPad*, Found)> each);

inline Watch forEachSourcePad(GstElement* element, std::function<void(GstPad*, Found)> each) {
  return forEachPad(element, GST_PAD_SRC, std::move(each));
}

// Calls `each` once for every element added from now on to any bin of the process, whoever made the
// bin (a discoverer's included), on the adding thread. For the process's life: it cannot be
// stopped. False when GStreamer gave no way to listen.
bool forEachElementAddedAnywhere(std::function<void(GstElement*)> each);

}  // namespace marquelle::gst
