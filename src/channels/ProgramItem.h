#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "channels/Channel.h"

namespace marquelle {

// One scheduled programme: the playing of one library item on one channel. In a schedule each
// programme starts exactly where the previous one ends.
struct ProgramItem {
  std::string id;  // the programme's own UUID, upper case
  ChannelId channelId;
  ChannelMediaId mediaId;
  std::string title;
  std::string filePath;
  Timestamp startTime{};
  Timestamp endTime{};
  std::optional<std::string> artistName;
  std::optional<std::string> albumTitle;
  std::optional<std::int64_t> albumId;

  bool operator==(const ProgramItem&) const = default;
};

// ISO 8601 internet date-time in UTC with whole seconds ("2025-03-01T18:30:00Z"); the fraction is
// dropped (the instant is rounded down to its second).
std::string iso8601Text(Timestamp time);
// Absent for any text not in exactly that form.
std::optional<Timestamp> timestampFromIso8601(std::string_view text);
// The form log lines use for instants: "2025-03-01 18:30:00 +0000" (UTC, whole seconds).
std::string logDateText(Timestamp time);

// The programme's JSON object: "id", "channelId", "mediaId", "title", "filePath", "startTime",
// "endTime", and "artistName", "albumTitle", "albumId" only when present. Reading requires the
// first seven; throws std::invalid_argument when one is missing or mistyped. A file path that is
// not UTF-8 is written in the "hex:" form of platform/PathText.h, so it reads back whole.
nlohmann::json programItemToJson(const ProgramItem& item);
ProgramItem programItemFromJson(const nlohmann::json& json);

}  // namespace marquelle
