#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/TranscodingSessionOptions.h"

namespace marquelle {
class GStreamerMetadataExtractor;
}

// What a test needs to play media as a client does and read what the day log says of it.
namespace marquelle::testing {

// The day log of a test: file logging on into `logs` while it lives (off again after, for whatever
// runs next in the process).
class DayLog {
 public:
  explicit DayLog(std::filesystem::path logs);
  ~DayLog();
  DayLog(const DayLog&) = delete;
  DayLog& operator=(const DayLog&) = delete;

  // Every line written so far at warning level or above (WARNING, ERROR, CRITICAL, FAULT), the
  // GStreamer budget's notice among them.
  std::vector<std::string> problems() const;

 private:
  std::filesystem::path logs_;
};

// The lines, one a line, after their count: the failure message of an expectation on them.
std::string listed(const std::vector<std::string>& lines);

// A song played to its end in the audio-only session.
void playAudioOnly(const std::filesystem::path& song);
// A file played over HLS until its playlist is finished.
void playOverHLS(const std::filesystem::path& file, bool audioOnly,
                 const std::shared_ptr<const GStreamerMetadataExtractor>& prober);
// A pushed session's options for `film` as a client that asks for H.264 at 1 Mbit/s gives them.
TranscodingSessionOptions pushedOptions(const std::filesystem::path& film, std::string sessionID);
// A film pushed to its end, pictures and sound.
void playPushed(const std::filesystem::path& film);

}  // namespace marquelle::testing
