#pragma once

#include <string>

namespace marquelle::testing {

// A file whose reads stop until the test lets them go on, as a sleeping network share's do, yet
// which can be sought in: once installed, every "file:" source a pipeline of this process makes is
// this one (it reads as GStreamer's own file source does); reads of a stalled path wait, making no
// progress, until release() or a flushing seek (which they give way to, as a source should).
// install() registers it once for the process; stall() and release() are safe from any thread.
class StallingFileSource {
 public:
  static void install();
  static void stall(const std::string& path);
  static void release(const std::string& path);
  // Whether a reader is waiting on the stalled path now.
  static bool readerWaiting(const std::string& path);
};

}  // namespace marquelle::testing
