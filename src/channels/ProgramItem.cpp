/*
 * Converts programmes to and from JSON, and instants to and from UTC text. Reading undoes the
 * writing field by field, through small helpers that throw std::invalid_argument naming the
 * offending key. Fractions of a second are lost in writing, so a programme read back equals the
 * original only if its times fall on whole seconds.
 */
#include "channels/ProgramItem.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/PathText.h"

namespace marquelle {

namespace {

// Floor rounds towards the past on both sides of 1970: -0.5 becomes -1, which is 23:59:59 on 31
// December 1969, where truncation would give midnight.
bool civilFromTime(Timestamp time, std::tm& out) {
  const double seconds = std::floor(secondsSince1970(time));
  // This must come before the cast, since converting NaN, an infinity or a value beyond the range
  // of time_t is undefined behaviour.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
    return false;
  }
  const auto whole = static_cast<std::time_t>(seconds);
  return gmtime_r(&whole, &out) != nullptr;
}

}  // namespace

std::string iso8601Text(Timestamp time) {
  std::tm civil{};
  if (!civilFromTime(time, civil)) {
    throw std::invalid_argument("instant out of range");
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday,
                     civil.tm_hour, civil.tm_min, civil.tm_sec);
}

// Gives a placeholder where iso8601Text throws, so an instant out of range does not abort the work
// being logged.
std::string logDateText(Timestamp time) {
  std::tm civil{};
  if (!civilFromTime(time, civil)) {
    return "(invalid date)";
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", civil.tm_year + 1900, civil.tm_mon + 1,
                     civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec);
}

std::optional<Timestamp> timestampFromIso8601(std::string_view text) {
  // The size test must stay first: it ends the chain for a short text before any fixed position is
  // read.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  // Takes digits only, so a sign or a space inside a field is refused. With at most four digits
  // the value cannot overflow an int.
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return std::nullopt;
      }
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Day 31 passes here for every month; the conversion back below settles whether the month has
  // that day.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
      *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm civil{};
  civil.tm_year = *year - 1900;
  civil.tm_mon = *month - 1;
  civil.tm_mday = *day;
  civil.tm_hour = *hour;
  civil.tm_min = *minute;
  civil.tm_sec = *second;
  // timegm reads the fields as UTC, where mktime would apply the local zone. It also carries
  // excess days over: 30 February 2025 becomes 2 March, whose day 2 differs from 30, so the text
  // is refused. Its result of -1 is no proof of failure, being also the second before 1970.
  const std::time_t seconds = timegm(&civil);
  std::tm check{};
  if (gmtime_r(&seconds, &check) == nullptr || check.tm_mday != *day || check.tm_mon != *month - 1) {
    return std::nullopt;  // a day that the month does not have
  }
  return timestampFromSeconds(static_cast<double>(seconds));
}

// Throws std::invalid_argument through iso8601Text when either time is out of range.
nlohmann::json programItemToJson(const ProgramItem& item) {
  nlohmann::json object = nlohmann::json::object();
  object["id"] = item.id;
  object["channelId"] = item.channelId;
  object["mediaId"] = channelMediaIdToJson(item.mediaId);
  object["title"] = item.title;
  // By default the JSON library throws when it serialises a string that is not UTF-8, so the raw
  // bytes of a path cannot go in as they are.
  object["filePath"] = path_text::toJsonText(item.filePath);
  object["startTime"] = iso8601Text(item.startTime);
  object["endTime"] = iso8601Text(item.endTime);
  if (item.artistName) {
    object["artistName"] = *item.artistName;
  }
  if (item.albumTitle) {
    object["albumTitle"] = *item.albumTitle;
  }
  if (item.albumId) {
    object["albumId"] = *item.albumId;
  }
  return object;
}

namespace {

// A null member counts as missing. The reference points into `object` and is valid only as long as
// that is.
const nlohmann::json& required(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    throw std::invalid_argument(fmt::format("programme: \"{}\" is missing", key));
  }
  return *found;
}

std::string requiredText(const nlohmann::json& object, std::string_view key) {
  const auto& value = required(object, key);
  if (!value.is_string()) {
    throw std::invalid_argument(fmt::format("programme: \"{}\" is not a string", key));
  }
  return value.get<std::string>();
}

// Keeps the form canonicalUuid returns, not the text as read.
std::string requiredUuid(const nlohmann::json& object, std::string_view key) {
  auto uuid = canonicalUuid(requiredText(object, key));
  if (!uuid) {
    throw std::invalid_argument(fmt::format("programme: \"{}\" is not a UUID", key));
  }
  return *uuid;
}

Timestamp requiredDate(const nlohmann::json& object, std::string_view key) {
  auto time = timestampFromIso8601(requiredText(object, key));
  if (!time) {
    throw std::invalid_argument(fmt::format("programme: \"{}\" is not an ISO 8601 date", key));
  }
  return *time;
}

// Absent and null both give a null pointer; otherwise the pointer leads into `object`, which must
// outlive it.
const nlohmann::json* optionalMember(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

}  // namespace

ProgramItem programItemFromJson(const nlohmann::json& json) {
  if (!json.is_object()) {
    throw std::invalid_argument("programme: not an object");
  }
  ProgramItem item;
  item.id = requiredUuid(json, "id");
  item.channelId = requiredUuid(json, "channelId");
  // The media id reader has its own exception type; it is translated so that a bad id is reported
  // like the other bad fields.
  try {
    item.mediaId = channelMediaIdFromJson(required(json, "mediaId"));
  } catch (const ChannelDecodeError& e) {
    throw std::invalid_argument(fmt::format("programme: {}", e.what()));
  }
  item.title = requiredText(json, "title");
  item.filePath = path_text::fromJsonText(requiredText(json, "filePath"));
  item.startTime = requiredDate(json, "startTime");
  item.endTime = requiredDate(json, "endTime");
  // Optional means the member may be absent or null; a value of the wrong type still rejects the
  // whole programme.
  if (const auto* value = optionalMember(json, "artistName")) {
    if (!value->is_string()) {
      throw std::invalid_argument("programme: \"artistName\" is not a string");
    }
    item.artistName = value->get<std::string>();
  }
  if (const auto* value = optionalMember(json, "albumTitle")) {
    if (!value->is_string()) {
      throw std::invalid_argument("programme: \"albumTitle\" is not a string");
    }
    item.albumTitle = value->get<std::string>();
  }
  if (const auto* value = optionalMember(json, "albumId")) {
    // True for 5 but not for 5.0, which JSON parsing stores as a floating-point number.
    if (!value->is_number_integer()) {
      throw std::invalid_argument("programme: \"albumId\" is not an integer");
    }
    item.albumId = value->get<std::int64_t>();
  }
  return item;
}

}  // namespace marquelle
