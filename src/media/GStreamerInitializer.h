#pragma once

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/AppLogger.h"

namespace boost::asio {
class thread_pool;
}

namespace marquelle {

// GStreamer start-up and the threads the media engine owns.
//
// initialize() runs GStreamer's own initialisation once per process and starts:
//  - the bus thread: one GLib main loop over a main context private to the media engine. Every
//    session attaches its bus watch to that context, so bus messages are dispatched on this one
//    thread. A private context (not GLib's default one) keeps them off the Qt GUI thread, whose
//    event dispatcher iterates the default context.
//  - the blocking pool: a few worker threads for work that may block (stopping sessions, which
//    waits for their pull threads and for the pipeline to reach NULL; bus-error hand-offs).
//  - the start pool: threads of their own for media starts and frame grabs (a probe and a preroll
//    wait each), sized for the machine, so several starts proceed at once and logins, browsing
//    and the store never wait behind them.
//  - a warm-up, off the start path: the element factories a first start needs are loaded and one
//    small pipeline is run once, so the first start after launch is as quick as later ones.
//
// GStreamer's warnings and errors are written to the application's log under the category
// "GStreamer", never to the terminal, unless the user asked for GStreamer's own output (GST_DEBUG).
//
// It also bounds the allocator's arenas (pictures are reused from them, never mapped afresh per
// frame) and gives freed memory back after sessions end.
//
// Concurrency: the flag is atomic and may be read from any thread; initialize() is serialised by
// `mutex_`. The instance lives for the whole process and is never destroyed.
class GStreamerInitializer {
 public:
  static GStreamerInitializer& shared();

  // Safe to call more than once; only the first call does anything.
  void initialize();
  bool isInitialized() const { return initialized_.load(std::memory_order_acquire); }

  // The main context the bus thread iterates; nullptr before initialize().
  GMainContext* busContext() const { return busContext_; }

  // Runs `work` on the blocking pool. Before initialize() it runs on a detached thread.
  void post(std::function<void()> work);

  // The start pool (see above); initialize() creates it.
  boost::asio::thread_pool& startPool();
  static std::size_t startPoolSize(unsigned cores);

  // Blocks until the start-up warm-up has finished (tests and benchmarks; never on a start path).
  void waitForWarmUp();

 private:
  GStreamerInitializer() = default;
  void chooseDecoderRanks();
  // GStreamer's own warnings and errors go to the application's log (GStreamerInitializer+DebugLog.cpp),
  // not to the terminal; a GST_DEBUG the user set keeps GStreamer's own output as asked.
  void routeDebugOutputToLog();
  void warmUp();

  AppLogger logger_{"GStreamerInitializer"};
  std::mutex mutex_;
  std::atomic<bool> initialized_{false};
  GMainContext* busContext_ = nullptr;        // set once under mutex_, then read-only
  GMainLoop* busLoop_ = nullptr;              // set once under mutex_
  std::thread busThread_;                     // runs for the life of the process
  std::unique_ptr<boost::asio::thread_pool> pool_;  // set once under mutex_
  std::unique_ptr<boost::asio::thread_pool> startPool_;  // set once under mutex_
  std::mutex warmUpMutex_;
  std::condition_variable warmUpDone_;
  bool warmedUp_ = false;  // guarded by warmUpMutex_
  std::atomic<bool> exiting_{false};  // set at process exit: the warm-up skips what is left
};

}  // namespace marquelle
