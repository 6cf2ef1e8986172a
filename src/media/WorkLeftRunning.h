#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "logging/AppLogger.h"
#include "media/GstHandles.h"
#include "platform/Error.h"

namespace marquelle {

// Work that may be stuck in a read the process cannot interrupt: a pipeline or a discovery whose
// source sits on a disk or share that stopped answering. Its streaming thread stays in the read
// until the read returns, and so does any thread that takes the pipeline to NULL (that waits for
// the streaming threads). A request is answered when its wait ends, not when the read does: the
// work runs on a thread of its own, and the waiter leaves it running once it stops waiting; it ends
// on its own and releases what it holds then.
//
// Bounds: at most kMaxOwnThreadWorks such works at once, waited for or left running. A work begins
// only once it has a place, so one whose wait ends can always be left and its caller is answered
// when its wait ends; while every place is held (reads that do not return hold them), a new work
// waits for one for as long as its own wait goes on, and is then not begun at all: its caller is
// answered with its own text, and the day log says why. A release of a pipeline whose change of
// state is itself left running is done by that change's thread once the change returns (a second
// thread would only wait in the same lock); a release that finds no place is done by the next
// work's thread to end. So threads stay bounded however many reads hang, and one dead share slows
// other files' work only once it holds every place.
//
// A work left running on a file (named by the WorkOnFile of the thread that began it) marks that
// file: until the work ends, refuseIfLeftHanging() refuses new work on it at once with its reason,
// instead of a second wait in the same open.
//
// Concurrency: one process-wide mutex guards the places, the works left running and each run's
// outcome; `work` runs on its own thread and touches only what it owns.
inline constexpr std::size_t kMaxOwnThreadWorks = 32;

enum class WorkOutcome {
  done,      // the work ended while its caller waited
  left,      // the wait ended first: the work is left to end on its own
  notBegun,  // the wait ended before a place was free: the work was never begun
};

// Runs `work` on a thread of its own and waits for it until `stopWaiting` (asked every few
// milliseconds on the caller's thread) says to stop; first waits, as long, for a place. The
// outcome, also kept as this thread's lastWorkOutcome().
WorkOutcome runOrLeave(std::function<void()> work, const std::function<bool()>& stopWaiting);
// The same for a change of `element`'s state: a release of `element` asked for while the change
// is left running is done by the change's thread once it returns.
WorkOutcome runOrLeave(std::function<void()> work, const std::function<bool()>& stopWaiting, GstElement* changing);

// The outcome of the last runOrLeave() on this thread, for its caller's log line.
WorkOutcome lastWorkOutcome();

// How many works run on threads of their own that nobody waits for now (left running, or a release
// handed over to one).
std::size_t workLeftRunning();

// The file the works this thread begins read, for as long as it lives (scopes nest).
class WorkOnFile {
 public:
  explicit WorkOnFile(std::string path);
  ~WorkOnFile();
  WorkOnFile(const WorkOnFile&) = delete;
  WorkOnFile& operator=(const WorkOnFile&) = delete;

 private:
  std::string previous_;
};

enum class UnansweredFileErrorCode { stillWaiting };
std::string_view fixedText(UnansweredFileErrorCode code);
using UnansweredFileError = Error<UnansweredFileErrorCode>;

// Throws UnansweredFileError when a work on `path` is left running (its open or read has not
// returned); the message says for how long.
void refuseIfLeftHanging(const std::string& path);

// How long a release waits for a pipeline to reach NULL before it leaves it to end on its own.
inline constexpr std::chrono::milliseconds kReleasePatience{2000};

// Takes `pipeline` to NULL and drops the reference, waiting at most `patience` (a pipeline stuck in
// a read is left to release itself once the read returns; `logger` says so).
void releasePipeline(gst::ElementPtr pipeline, const AppLogger& logger,
                     std::chrono::milliseconds patience = kReleasePatience);

}  // namespace marquelle
