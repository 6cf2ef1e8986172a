#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace marquelle {

// Picture size of a disc stream's resolution label ("2160p", "1080p", "1080i", "720p", "576p",
// "576i", "480p", "480i"); (0, 0) for none or any other label. Exact, case-sensitive.
std::pair<std::int32_t, std::int32_t> parseBlurayResolution(const std::optional<std::string>& label);

// Channel count of a disc stream's channel-layout label ("mono" 1, "stereo" 2, "5.1" 6, "7.1" 8);
// 0 for none or any other label. Exact, case-sensitive.
int parseBlurayChannelLayout(const std::optional<std::string>& label);

}  // namespace marquelle
