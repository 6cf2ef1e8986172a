#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "marquelle.pb.h"
#include "media/GStreamerAudioSession.h"

namespace marquelle::testing {

// What an audio-only session sent for a whole file played from its start.
struct AudioOnlyRun {
  StreamInitialization initialization;
  std::vector<AudioSampleData> samples;
};

// Plays `file` through an audio-only session to its end; nothing when no initialization came
// within 5 s.
inline std::optional<AudioOnlyRun> playAudioOnly(const std::string& sessionID, const std::filesystem::path& file) {
  auto session = std::make_shared<GStreamerAudioSession>(sessionID, file.string(), 0);
  const AudioSessionStreams streams = session->start();
  std::optional<StreamInitialization> initialization = streams.initialization->next(std::chrono::seconds(5));
  if (!initialization) {
    session->stopAndWait();
    return std::nullopt;
  }
  AudioOnlyRun run{std::move(*initialization), drain(*streams.samples)};
  session->stopAndWait();
  return run;
}

}  // namespace marquelle::testing
