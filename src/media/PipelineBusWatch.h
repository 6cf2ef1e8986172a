#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace marquelle {

// Services a pipeline's bus as messages are posted (the server runs no GLib main loop): each
// message goes to the log function and is dropped, so nothing piles up on the bus however long the
// pipeline runs. It keeps what a start needs to know: the first failure the pipeline reports, and
// whether an HLS sink has written its first segment (the playlist that lists it is on disk) or the
// stream has ended.
//
// Failures: every error message (not-negotiated, a missing decoder, a file that cannot be read or
// written), and the warning the launch parser posts when a link the description asked for could
// not be made ("Delayed linking failed"), after which a branch stays unlinked and the sink waits
// for it for ever.
//
// Concurrency: one mutex guards the outcome; the handler runs on whichever thread posts (GStreamer's
// streaming threads) and never calls into the pipeline. The state is shared with the bus, so the
// watch may be destroyed before the pipeline; it stays installed until the bus goes.
class PipelineBusWatch {
 public:
  using LogFunction = std::function<void(GstMessage*)>;
  enum class Outcome { segmentWritten, ended, failed, cancelled, timedOut };

  // Installs the handler on `bus`, replacing any other synchronous handler.
  PipelineBusWatch(GstBus* bus, LogFunction log);

  // Waits until the first segment is written, the stream ends, the pipeline fails or cancel();
  // at most `timeout`.
  Outcome waitForFirstSegment(std::chrono::milliseconds timeout) const;
  // The same for as long as `goOn` (asked every few milliseconds) says so; timedOut once it does not.
  Outcome waitForFirstSegment(const std::function<bool()>& goOn) const;
  // The first failure's text, as failureText() makes it.
  std::optional<std::string> failure() const;
  // Ends every wait at once, now and later.
  void cancel();
  bool cancelled() const;

  // The failure a message reports, or none: "<message> (<what the element said last>)", the
  // parenthesis left out when the element said nothing beyond the message. GStreamer's account of
  // where it was raised (its source file, function and the element's path) is no part of it: that
  // is the day log's.
  static std::optional<std::string> failureText(GstMessage* message);

 private:
  struct State {
    LogFunction log;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> failure;  // guarded
    bool segmentWritten = false;         // guarded
    bool ended = false;                  // guarded
    bool cancelled = false;              // guarded
  };
  static GstBusSyncReply onMessage(GstBus* bus, GstMessage* message, gpointer data);

  std::shared_ptr<State> state_;
};

}  // namespace marquelle
