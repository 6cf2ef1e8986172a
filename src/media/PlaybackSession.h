#pragma once

#include <string>

namespace marquelle {

// What the session registry needs of every kind of playback session (video transcoding,
// audio-only, Blu-ray, HLS): its identifier and a stop that ends its work and releases what it
// holds. stopAndWait() may block (it waits for pull threads and for the pipeline to reach NULL);
// the registry calls it on the media engine's blocking pool, never on the caller's thread.
class PlaybackSession {
 public:
  virtual ~PlaybackSession() = default;
  virtual const std::string& sessionID() const = 0;
  virtual void stopAndWait() = 0;
};

}  // namespace marquelle
