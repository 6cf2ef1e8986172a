#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Error.h"
#include "platform/Random.h"
#include "store/ChannelMediaItem.h"
#include "store/LibraryRecords.h"

namespace marquelle {

// Channel identifiers and programme identifiers are UUIDs, kept as their upper-case 36-character
// text ("3F2504E0-4F89-41D3-9A0C-0305E82C3301"). Text in either case is accepted where one is read.
using ChannelId = std::string;

// canonicalUuid (platform/Random.h) gives the upper-case form of a UUID text.

enum class ChannelType { video, music, photo };
enum class ChannelSortOrder { random, alphabetical };

std::string_view channelTypeText(ChannelType type);                  // "video", "music", "photo"
std::optional<ChannelType> channelTypeFromText(std::string_view text);
std::string_view sortOrderText(ChannelSortOrder order);              // "Random", "Alphabetical"
std::optional<ChannelSortOrder> sortOrderFromText(std::string_view text);
std::optional<ChannelMediaId::MediaType> mediaTypeFromText(std::string_view text);

// An administrator-defined programme that runs without end: video and music channels drawn from
// library filters, photo channels (a slide show) from folders and photo albums. A plain value.
// Every channel carries every field whatever its kind.
struct Channel {
  ChannelId id;
  std::string name;
  ChannelType channelType = ChannelType::video;
  std::vector<std::string> genres;
  ChannelSortOrder sortOrder = ChannelSortOrder::random;
  std::vector<ChannelMediaId> blacklistIds;
  std::vector<std::string> actors;
  std::vector<std::string> movieTitles;
  std::vector<std::string> showTitles;
  std::vector<std::string> mediaPaths;
  std::vector<MovieRating> movieRatings;
  std::vector<TVRating> tvRatings;
  bool includeMovies = true;
  bool includeShows = true;
  std::vector<std::int64_t> artistIds;
  std::vector<std::int64_t> albumIds;
  std::vector<std::int64_t> songIds;
  std::uint64_t seed = 0;  // photo channels: the picture order; 0 = none chosen yet
  Timestamp epochStart{};  // photo channels: where the slide count starts
  double slideInterval = 10.0;
  std::vector<std::string> albumIdentifiers;

  bool operator==(const Channel&) const = default;
};

// Failures of the channels manager.
enum class ChannelErrorCode { channelNotFound, persistenceFailed };
std::string_view fixedText(ChannelErrorCode code);  // "Channel not found: ", "Failed to persist channels: "
using ChannelError = Error<ChannelErrorCode>;

// ---- JSON form ------------------------------------------------------------------------------------
// A channel is one object with all 21 keys. "epochStart" is seconds since 2001-01-01T00:00:00Z.
// Reading: "id" and "name" are required; every other key may be missing or null and then takes its
// default ("video", "Random", empty lists, both include flags true, seed 0, epochStart = `now`,
// slide interval 10). A value of the wrong type or an unknown enumeration text fails the whole
// channel. Failures throw ChannelDecodeError.
class ChannelDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds between 1970-01-01 and 2001-01-01 (the reference date of stored instants).
inline constexpr double kReferenceDateOffset = 978307200.0;

nlohmann::json channelMediaIdToJson(const ChannelMediaId& id);
ChannelMediaId channelMediaIdFromJson(const nlohmann::json& json);

// Throws std::invalid_argument when `slideInterval` or `epochStart` is not finite.
nlohmann::json channelToJson(const Channel& channel);
Channel channelFromJson(const nlohmann::json& json, Timestamp now = timestampNow());

}  // namespace marquelle
