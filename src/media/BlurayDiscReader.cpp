/*
 * Owns the worker thread on which a disc handle is opened, used and closed. Public calls queue
 * jobs under a mutex, and the worker takes them in order until it is told to stop and the queue is
 * empty.
 */
#include "media/BlurayDiscReader.h"

#include <libbluray/bluray.h>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "media/BlurayFolderAccess.h"

namespace marquelle {

// The thread is the last member declared, so the mutex, the condition variable and the queue exist
// before workerLoop touches them.
BlurayDiscReader::BlurayDiscReader(std::string path, AppLogger logger)
    : discPath_(std::move(path)), logger_(std::move(logger)), worker_([this] { workerLoop(); }) {}

std::unique_ptr<BlurayDiscReader> BlurayDiscReader::open(const std::string& path) {
  std::unique_ptr<BlurayDiscReader> reader(new BlurayDiscReader(path, AppLogger("BlurayDiscReader")));
  const bool opened = reader->run([&reader] {
    std::lock_guard parser(metadataParserMutex());
    // Listed by name, so titles keep their numbers wherever the folder lies.
    reader->bd_ = openBlurayFolderListedByName(reader->discPath_);
    return reader->bd_ != nullptr;
  });
  // Returning here destroys the reader, which still runs its closing job and joins the thread; the
  // null handle is simply skipped.
  if (!opened) {
    reader->logger_.error("Failed to open Blu-ray disc at: " + logClientText(path));
    return nullptr;
  }
  return reader;
}

std::mutex& BlurayDiscReader::metadataParserMutex() {
  static std::mutex mutex;
  return mutex;
}

BlurayDiscReader::~BlurayDiscReader() {
  // Posted before the stop flag is set, so the worker closes the handle after all earlier jobs.
  post([this] {
    if (bd_ != nullptr) {
      logger_.debug("Closing Blu-ray disc handle for: " + logClientText(discPath_));
      bd_close(bd_);
      bd_ = nullptr;
    }
  });
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void BlurayDiscReader::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BlurayDiscReader::workerLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and every job posted before the stop has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run without the lock, so other threads can queue work during a long read.
    job();
  }
}

}  // namespace marquelle
