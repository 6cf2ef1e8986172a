#pragma once

#include <glib.h>

#include <atomic>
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

 private:
  GStreamerInitializer() = default;
  void chooseDecoderRanks();

  AppLogger logger_{"GStreamerInitializer"};
  std::mutex mutex_;
  std::atomic<bool> initialized_{false};
  GMainContext* busContext_ = nullptr;        // set once under mutex_, then read-only
  GMainLoop* busLoop_ = nullptr;              // set once under mutex_
  std::thread busThread_;                     // runs for the life of the process
  std::unique_ptr<boost::asio::thread_pool> pool_;  // set once under mutex_
};

}  // namespace marquelle
