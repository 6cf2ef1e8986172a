/*
 * Converts channels and media ids to JSON objects and back, and maps the enums involved to the
 * texts stored for them. Writing goes through channelToJson, which refuses non-finite numbers with
 * std::invalid_argument; reading goes through channelFromJson, which reports bad input as
 * ChannelDecodeError. The small readers in the unnamed namespace each check one JSON type and pass
 * the key along, so that an error names the field at fault. Reading is lenient about absent fields
 * but strict about present ones: a missing or null optional field keeps its default, while a wrong
 * type or unknown text rejects the whole channel.
 */
#include "channels/Channel.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace marquelle {

std::string_view channelTypeText(ChannelType type) {
  switch (type) {
    case ChannelType::video: return "video";
    case ChannelType::music: return "music";
    case ChannelType::photo: return "photo";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so a
  // compiler can warn when a new type is not handled.
  return "video";
}

// Tries each type against channelTypeText, so both directions share one spelling. The match is
// exact: "video" is found, "Video" is not. A new enumerator must be added to this list too, or its
// text can be written but not read back.
std::optional<ChannelType> channelTypeFromText(std::string_view text) {
  for (auto type : {ChannelType::video, ChannelType::music, ChannelType::photo}) {
    if (channelTypeText(type) == text) {
      return type;
    }
  }
  return std::nullopt;
}

// These texts are capitalised, unlike the channel types, and the reader compares them exactly, so
// changing the case here would make stored channels unreadable.
std::string_view sortOrderText(ChannelSortOrder order) {
  return order == ChannelSortOrder::alphabetical ? "Alphabetical" : "Random";
}

std::optional<ChannelSortOrder> sortOrderFromText(std::string_view text) {
  for (auto order : {ChannelSortOrder::random, ChannelSortOrder::alphabetical}) {
    if (sortOrderText(order) == text) {
      return order;
    }
  }
  return std::nullopt;
}

std::optional<ChannelMediaId::MediaType> mediaTypeFromText(std::string_view text) {
  using MediaType = ChannelMediaId::MediaType;
  for (auto type : {MediaType::movie, MediaType::episode, MediaType::song}) {
    if (mediaTypeText(type) == text) {
      return type;
    }
  }
  return std::nullopt;
}

// The texts end in a colon and a space, ready for a detail to be appended.
std::string_view fixedText(ChannelErrorCode code) {
  switch (code) {
    case ChannelErrorCode::channelNotFound: return "Channel not found: ";
    case ChannelErrorCode::persistenceFailed: return "Failed to persist channels: ";
  }
  return "";
}

namespace {

using nlohmann::json;

// Being [[noreturn]], it lets the readers below end in a call to it without a return statement.
[[noreturn]] void fail(std::string_view key, std::string_view problem) {
  throw ChannelDecodeError(fmt::format("\"{}\": {}", key, problem));
}

// Treats an explicit null like an absent key, returning nullptr for both. The pointer refers into
// `object`, so it is good only while that object lives unchanged.
const json* member(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return nullptr;
  }
  return &*found;
}

std::string requiredString(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr) {
    fail(key, "missing");
  }
  if (!value->is_string()) {
    fail(key, "not a string");
  }
  return value->get<std::string>();
}

// An absent list leaves `out` as it was, whereas an empty array clears it. If `read` throws
// midway, `out` stays partly filled; channelFromJson fills a local Channel, which is then
// discarded.
template <typename T, typename Read>
void optionalList(const json& object, std::string_view key, std::vector<T>& out, Read read) {
  const json* value = member(object, key);
  if (value == nullptr) {
    return;
  }
  if (!value->is_array()) {
    fail(key, "not an array");
  }
  out.clear();
  out.reserve(value->size());
  for (const json& element : *value) {
    out.push_back(read(element));
  }
}

std::string readString(std::string_view key, const json& value) {
  if (!value.is_string()) {
    fail(key, "not a string");
  }
  return value.get<std::string>();
}

// Accepts whole numbers written as floats too: 3.0 gives 3, while 3.5 fails.
std::int64_t readInteger(std::string_view key, const json& value) {
  if (value.is_number_integer()) {
    // The library keeps large positive integers as unsigned; 9223372036854775808 is one more than
    // int64 holds and would turn negative in the conversion below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(key, "integer out of range");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), because casting a double outside the int64
    // range is undefined behaviour.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  fail(key, "not an integer");
}

double readNumber(std::string_view key, const json& value) {
  if (!value.is_number()) {
    fail(key, "not a number");
  }
  return value.get<double>();
}

bool readBool(std::string_view key, const json& value) {
  if (!value.is_boolean()) {
    fail(key, "not a boolean");
  }
  return value.get<bool>();
}

template <typename Rating>
json ratingsToJson(const std::vector<Rating>& ratings) {
  // Starts as an array, since a default json value is null and an empty list would then be written
  // as null instead of [].
  json list = json::array();
  for (auto rating : ratings) {
    list.push_back(std::string(ratingText(rating)));
  }
  return list;
}

// Reads one rating of the list under `key`, as `fromText` knows it.
template <typename FromText>
auto ratingReader(std::string_view key, FromText fromText) {
  // The returned reader holds `key` as a view, so the text behind it must outlive the reader; the
  // callers pass string literals.
  return [key, fromText](const json& value) {
    auto rating = fromText(readString(key, value));
    if (!rating) {
      fail(key, "unknown rating");
    }
    return *rating;
  };
}

}  // namespace

nlohmann::json channelMediaIdToJson(const ChannelMediaId& id) {
  json object = json::object();
  object["type"] = std::string(mediaTypeText(id.type));
  object["mediaId"] = id.mediaId;
  return object;
}

ChannelMediaId channelMediaIdFromJson(const nlohmann::json& object) {
  if (!object.is_object()) {
    throw ChannelDecodeError("media id: not an object");
  }
  const std::string typeText = requiredString(object, "type");
  auto type = mediaTypeFromText(typeText);
  if (!type) {
    fail("type", fmt::format("unknown media type \"{}\"", typeText));
  }
  const auto* number = member(object, "mediaId");
  if (number == nullptr) {
    fail("mediaId", "missing");
  }
  return ChannelMediaId{*type, readInteger("mediaId", *number)};
}

nlohmann::json channelToJson(const Channel& channel) {
  // JSON has no NaN or infinity: the library would write null, which reads back as an absent field
  // and silently becomes the default.
  if (!std::isfinite(channel.slideInterval)) {
    throw std::invalid_argument("slideInterval is not a finite number");
  }
  // Stored as seconds from the reference date, not from 1970: an instant exactly
  // kReferenceDateOffset seconds after 1970 is written as 0. channelFromJson adds the same offset
  // back.
  const double epoch = secondsSince1970(channel.epochStart) - kReferenceDateOffset;
  if (!std::isfinite(epoch)) {
    throw std::invalid_argument("epochStart is not a finite instant");
  }
  json object = json::object();
  object["id"] = channel.id;
  object["name"] = channel.name;
  object["channelType"] = std::string(channelTypeText(channel.channelType));
  object["genres"] = channel.genres;
  object["actors"] = channel.actors;
  object["movieTitles"] = channel.movieTitles;
  object["showTitles"] = channel.showTitles;
  object["mediaPaths"] = channel.mediaPaths;
  json blacklist = json::array();
  for (const auto& id : channel.blacklistIds) {
    blacklist.push_back(channelMediaIdToJson(id));
  }
  object["blacklistIds"] = std::move(blacklist);
  object["movieRatings"] = ratingsToJson(channel.movieRatings);
  object["tvRatings"] = ratingsToJson(channel.tvRatings);
  object["includeMovies"] = channel.includeMovies;
  object["includeShows"] = channel.includeShows;
  object["sortOrder"] = std::string(sortOrderText(channel.sortOrder));
  object["artistIds"] = channel.artistIds;
  object["albumIds"] = channel.albumIds;
  object["songIds"] = channel.songIds;
  object["seed"] = channel.seed;
  object["epochStart"] = epoch;
  object["slideInterval"] = channel.slideInterval;
  object["albumIdentifiers"] = channel.albumIdentifiers;
  return object;
}

// Only "id" and "name" are required. `now` serves solely as the epoch of a channel that has none
// stored.
Channel channelFromJson(const nlohmann::json& object, Timestamp now) {
  if (!object.is_object()) {
    throw ChannelDecodeError("channel: not an object");
  }
  Channel channel;
  const std::string idText = requiredString(object, "id");
  auto id = canonicalUuid(idText);
  if (!id) {
    fail("id", "not a UUID");
  }
  // Keeps the form canonicalUuid returned, not the text as it was read.
  channel.id = *id;
  channel.name = requiredString(object, "name");

  if (const json* value = member(object, "channelType")) {
    auto type = channelTypeFromText(readString("channelType", *value));
    if (!type) {
      fail("channelType", "unknown channel type");
    }
    channel.channelType = *type;
  }
  if (const json* value = member(object, "sortOrder")) {
    auto order = sortOrderFromText(readString("sortOrder", *value));
    if (!order) {
      fail("sortOrder", "unknown sort order");
    }
    channel.sortOrder = *order;
  }
  auto stringReader = [](std::string_view key) {
    return [key](const nlohmann::json& value) { return readString(key, value); };
  };
  auto integerReader = [](std::string_view key) {
    return [key](const nlohmann::json& value) { return readInteger(key, value); };
  };
  optionalList(object, "genres", channel.genres, stringReader("genres"));
  optionalList(object, "actors", channel.actors, stringReader("actors"));
  optionalList(object, "movieTitles", channel.movieTitles, stringReader("movieTitles"));
  optionalList(object, "showTitles", channel.showTitles, stringReader("showTitles"));
  optionalList(object, "mediaPaths", channel.mediaPaths, stringReader("mediaPaths"));
  optionalList(object, "albumIdentifiers", channel.albumIdentifiers, stringReader("albumIdentifiers"));
  optionalList(object, "blacklistIds", channel.blacklistIds,
               [](const nlohmann::json& value) { return channelMediaIdFromJson(value); });
  optionalList(object, "movieRatings", channel.movieRatings, ratingReader("movieRatings", &movieRatingFromText));
  optionalList(object, "tvRatings", channel.tvRatings, ratingReader("tvRatings", &tvRatingFromText));
  optionalList(object, "artistIds", channel.artistIds, integerReader("artistIds"));
  optionalList(object, "albumIds", channel.albumIds, integerReader("albumIds"));
  optionalList(object, "songIds", channel.songIds, integerReader("songIds"));
  if (const json* value = member(object, "includeMovies")) {
    channel.includeMovies = readBool("includeMovies", *value);
  }
  if (const json* value = member(object, "includeShows")) {
    channel.includeShows = readBool("includeShows", *value);
  }
  if (const json* value = member(object, "seed")) {
    // Stricter than readInteger: 5 passes, but -1 and 5.0 fail. The full unsigned 64-bit range is
    // allowed, so seeds above the int64 maximum survive a round trip.
    if (!value->is_number_integer() || (value->is_number_integer() && !value->is_number_unsigned() &&
                                        value->get<std::int64_t>() < 0)) {
      fail("seed", "not an unsigned integer");
    }
    channel.seed = value->get<std::uint64_t>();
  }
  // Set before the lookup, so a missing or null "epochStart" leaves the channel starting at `now`.
  channel.epochStart = now;
  if (const json* value = member(object, "epochStart")) {
    channel.epochStart = timestampFromSeconds(readNumber("epochStart", *value) + kReferenceDateOffset);
  }
  if (const json* value = member(object, "slideInterval")) {
    channel.slideInterval = readNumber("slideInterval", *value);
  }
  return channel;
}

}  // namespace marquelle
