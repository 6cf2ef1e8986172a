/*
 * Turns disc stream labels into numbers by exact comparison, with zeros for a label it does not
 * know.
 */
#include "handlers/BlurayLabels.h"

namespace marquelle {

std::pair<std::int32_t, std::int32_t> parseBlurayResolution(const std::optional<std::string>& label) {
  if (!label) return {0, 0};
  const std::string& text = *label;
  if (text == "2160p") return {3840, 2160};
  if (text == "1080p" || text == "1080i") return {1920, 1080};
  if (text == "720p") return {1280, 720};
  // Interlaced and progressive labels share one size.
  if (text == "576p" || text == "576i") return {720, 576};
  if (text == "480p" || text == "480i") return {720, 480};
  return {0, 0};
}

int parseBlurayChannelLayout(const std::optional<std::string>& label) {
  if (!label) return 0;
  if (*label == "mono") return 1;
  if (*label == "stereo") return 2;
  // Both digits count: 5 + 1 channels give 6, 7 + 1 give 8.
  if (*label == "5.1") return 6;
  if (*label == "7.1") return 8;
  return 0;
}

}  // namespace marquelle
