#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "logging/AppLogger.h"
#include "media/GstHandles.h"

namespace marquelle {

// Work that may be stuck in a read the process cannot interrupt: a pipeline or a discovery whose
// source sits on a disk or share that stopped answering. Its streaming thread stays in the read
// until the read returns, and so does any thread that takes the pipeline to NULL (that waits for
// the streaming threads). A request is answered when its wait ends, not when the read does: the
// work runs on a thread of its own, and the waiter leaves it running once it stops waiting; it ends
// on its own and releases what it holds then.
//
// Work left running is bounded for the whole process (kMaxLeftRunning): at the bound, a waiter
// waits for its own work to end instead of leaving it, so threads stay bounded however many reads
// hang (the requests that would add more are then held as before).
//
// Concurrency: one process-wide mutex guards the count and each run's outcome; `work` runs on its
// own thread and touches only what it owns.
inline constexpr std::size_t kMaxLeftRunning = 16;

// Runs `work` on a thread of its own and waits for it until `stopWaiting` (asked every few
// milliseconds on the caller's thread) says to stop. True when the work was done; false when it
// was left running.
bool runOrLeave(std::function<void()> work, const std::function<bool()>& stopWaiting);

// How many runs are left running now.
std::size_t workLeftRunning();

// How long a release waits for a pipeline to reach NULL before it leaves it to end on its own.
inline constexpr std::chrono::milliseconds kReleasePatience{2000};

// Takes `pipeline` to NULL and drops the reference, waiting at most `patience` (a pipeline stuck in
// a read is left to release itself once the read returns; `logger` says so).
void releasePipeline(gst::ElementPtr pipeline, const AppLogger& logger,
                     std::chrono::milliseconds patience = kReleasePatience);

}  // namespace marquelle
