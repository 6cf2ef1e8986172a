#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/GStreamerTranscodingTypes.h"
#include "media/PipelinePlanner.h"
#include "media/ProgressWait.h"
#include "media/RealtimeProgressMonitor.h"

namespace marquelle {

// Everything a transcoding session is made with.
struct TranscodingSessionOptions {
  std::string sessionID;
  std::string filePath;
  std::int32_t videoTrackIndex = 0;   // -1 for none
  std::int32_t audioTrackIndex = 0;
  std::int32_t subtitleTrackIndex = -1;  // bitmap track to burn in; -1 for none
  std::vector<std::int32_t> textSubtitleTrackIndices;  // text tracks handed to the client
  int codecPreference = 0;            // CodecPreference
  std::int64_t targetBitrate = 0;     // bit/s; 0 for the default
  double startOffset = 0;             // seconds
  // The file's (or disc title's) length as its metadata gives it: what the start answer and the
  // StreamInitialization tell, whatever the offset. 0 when unknown: then the pipeline's.
  double lengthSeconds = 0;
  std::int64_t outputWidth = 1920;
  std::int64_t outputHeight = 1080;
  double quality = 0.5;
  // A prepared description (Blu-ray) in place of a planned one.
  std::optional<PipelineOverride> pipelineOverride;
  // The format the start's one probe found; without it the session probes the file itself.
  std::optional<DetectedMediaFormat> probedFormat;
  // Encoder and decoder threads; without them, counts for one session on this machine.
  std::optional<CodecThreadCounts> threads;
  // The clock pacing and the real-time rule go by; the steady clock when empty.
  MediaClock clock;
  // The start's waits on its pipeline (the preroll, where a seek lands): a hang once nothing has
  // progressed for the stall limit. The preroll of a pipeline fed by an app source keeps its short
  // warm-up instead (the data comes later, from the feeder).
  ProgressLimits startWaits = ProgressLimits::hangAfter(std::chrono::seconds(10));
};

}  // namespace marquelle
