/*
 * Checks the channel model and its JSON form. Most JSON tests start from one fully filled channel,
 * encode it, change the object and decode it again, so a single difference explains the result.
 * Decoding takes a time as its second argument, which becomes the epoch start when the object has
 * none; tests pass a fixed one to compare exactly. The remaining tests cover equality, hashing,
 * error texts and the UUID check that gives ids their upper-case form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "channels/Channel.h"

namespace marquelle::testing {
namespace {

using nlohmann::json;
using MediaType = ChannelMediaId::MediaType;

// Upper case on purpose: tests feed the same id in lower case and expect this text back.
const std::string kId = "0E3C5F2A-1B2C-4D5E-8F90-A1B2C3D4E5F6";

// Apart from `includeShows`, the optional fields hold values other than their defaults, so one
// lost in encoding or decoding comes back different. The blacklist and artist ids are not in
// ascending order, which would reveal sorting.
Channel fullChannel() {
  Channel c;
  c.id = kId;
  c.name = "Late Night Films";
  c.channelType = ChannelType::music;
  c.genres = {"Drama", "Jazz"};
  c.sortOrder = ChannelSortOrder::alphabetical;
  c.blacklistIds = {{MediaType::episode, 42}, {MediaType::song, 7}};
  c.actors = {"Keanu Reeves"};
  c.movieTitles = {"The Matrix"};
  c.showTitles = {"Lost"};
  c.mediaPaths = {"/Photos/Trips"};
  c.movieRatings = {MovieRating::pg13, MovieRating::r};
  c.tvRatings = {TVRating::tvMA};
  c.includeMovies = false;
  c.includeShows = true;
  c.artistIds = {1, -2};
  c.albumIds = {3};
  c.songIds = {std::numeric_limits<std::int64_t>::max()};
  c.seed = std::numeric_limits<std::uint64_t>::max();
  c.epochStart = timestampFromSeconds(1765000000.125);
  c.slideInterval = 7.5;
  c.albumIdentifiers = {"ALBUM-1/L0/001"};
  return c;
}

// The count and the key list work together: 21 entries with these 21 names present leaves no room
// for an extra key.
TEST(ChannelJson, RoundTripKeepsEveryFieldAndWritesAll21Keys) {
  const Channel original = fullChannel();
  const json encoded = channelToJson(original);
  EXPECT_EQ(encoded.size(), 21u);
  for (const char* key : {"id", "name", "channelType", "genres", "actors", "movieTitles", "showTitles", "mediaPaths",
                          "blacklistIds", "movieRatings", "tvRatings", "includeMovies", "includeShows", "sortOrder",
                          "artistIds", "albumIds", "songIds", "seed", "epochStart", "slideInterval",
                          "albumIdentifiers"}) {
    EXPECT_TRUE(encoded.contains(key)) << key;
  }
  EXPECT_EQ(encoded["sortOrder"], "Alphabetical");
  EXPECT_EQ(encoded["channelType"], "music");
  EXPECT_EQ(encoded["movieRatings"], json({"PG-13", "R"}));
  EXPECT_EQ(encoded["blacklistIds"][0], json({{"type", "episode"}, {"mediaId", 42}}));
  EXPECT_DOUBLE_EQ(encoded["epochStart"].get<double>(), 1765000000.125 - kReferenceDateOffset);

  // Through text, as the defaults file holds it: the largest seed keeps all its digits.
  const std::string text = encoded.dump(2);
  // A seed that passed through a double would be written as 1.8446744073709552e+19, and a signed
  // 64-bit integer cannot hold it at all.
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
  EXPECT_EQ(channelFromJson(json::parse(text)), original);
}

TEST(ChannelJson, IdAndNameOnlyTakeTheDefaults) {
  const Timestamp decodedAt = timestampFromSeconds(1765432100.5);
  const Channel c = channelFromJson(json{{"id", "0e3c5f2a-1b2c-4d5e-8f90-a1b2c3d4e5f6"}, {"name", "Plain"}}, decodedAt);
  EXPECT_EQ(c.id, kId) << "read in either case, kept upper case";
  EXPECT_EQ(c.channelType, ChannelType::video);
  EXPECT_EQ(c.sortOrder, ChannelSortOrder::random);
  EXPECT_TRUE(c.genres.empty() && c.actors.empty() && c.movieTitles.empty() && c.showTitles.empty() &&
              c.mediaPaths.empty() && c.albumIdentifiers.empty() && c.blacklistIds.empty() &&
              c.movieRatings.empty() && c.tvRatings.empty() && c.artistIds.empty() && c.albumIds.empty() &&
              c.songIds.empty());
  EXPECT_TRUE(c.includeMovies);
  EXPECT_TRUE(c.includeShows);
  EXPECT_EQ(c.seed, 0u);
  EXPECT_EQ(c.slideInterval, 10.0);
  EXPECT_EQ(c.epochStart, decodedAt);

  // Encoding the defaulted channel writes every key, and reading it back gives the same channel.
  const json again = channelToJson(c);
  EXPECT_EQ(again.size(), 21u);
  // The time passed here is 0, unlike `decodedAt`, so the comparison holds only if the epoch start
  // was really written and read back.
  EXPECT_EQ(channelFromJson(again, timestampFromSeconds(0)), c);
}

// Starting from the full channel makes each null replace a real value. `id` and `name` are left
// alone because they have no default: a null name is a decode failure.
TEST(ChannelJson, NullIsTheDefaultLikeAMissingKey) {
  json object = channelToJson(fullChannel());
  for (const char* key : {"includeMovies", "includeShows", "genres", "sortOrder", "channelType", "seed",
                          "slideInterval", "blacklistIds", "epochStart"}) {
    object[key] = nullptr;
  }
  const Timestamp now = timestampFromSeconds(1765000500);
  const Channel c = channelFromJson(object, now);
  EXPECT_TRUE(c.includeMovies);
  EXPECT_TRUE(c.includeShows);
  EXPECT_TRUE(c.genres.empty());
  EXPECT_EQ(c.sortOrder, ChannelSortOrder::random);
  EXPECT_EQ(c.channelType, ChannelType::video);
  EXPECT_EQ(c.seed, 0u);
  EXPECT_EQ(c.slideInterval, 10.0);
  EXPECT_TRUE(c.blacklistIds.empty());
  EXPECT_EQ(c.epochStart, now);
}

TEST(ChannelJson, DecodeFailures) {
  const json valid = channelToJson(fullChannel());
  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  // nlohmann reads a brace list as an object when each element is a pair starting with a string.
  // So {{"mediaId", 1}} is an object, and the third pair of braces puts it in a list; the entry is
  // then the only thing wrong. {"A", 3} stays a list, since its elements are not pairs.
  const std::vector<Case> cases = {
      {"missing id", [](json& o) { o.erase("id"); }},
      {"null name", [](json& o) { o["name"] = nullptr; }},
      {"id not a UUID", [](json& o) { o["id"] = "not-a-uuid"; }},
      {"name not text", [](json& o) { o["name"] = 12; }},
      {"sort order in lower case", [](json& o) { o["sortOrder"] = "alphabetical"; }},
      {"unknown channel kind", [](json& o) { o["channelType"] = "radio"; }},
      {"unknown film rating", [](json& o) { o["movieRatings"] = {"PG13"}; }},
      {"unknown show rating", [](json& o) { o["tvRatings"] = {"TV-PG", "tv-ma"}; }},
      {"include flag as text", [](json& o) { o["includeShows"] = "true"; }},
      {"genres not a list", [](json& o) { o["genres"] = "Drama"; }},
      {"text list holding a number", [](json& o) { o["actors"] = {"A", 3}; }},
      {"blacklist entry without type", [](json& o) { o["blacklistIds"] = {{{"mediaId", 1}}}; }},
      {"blacklist entry without number", [](json& o) { o["blacklistIds"] = {{{"type", "song"}}}; }},
      {"blacklist entry of unknown type", [](json& o) { o["blacklistIds"] = {{{"type", "album"}, {"mediaId", 1}}}; }},
      {"negative seed", [](json& o) { o["seed"] = -1; }},
      {"fractional artist id", [](json& o) { o["artistIds"] = {1.5}; }},
      {"slide interval as text", [](json& o) { o["slideInterval"] = "10"; }},
      {"not an object", [](json& o) { o = json::array(); }},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one case's damage from causing the next one's failure.
    json broken = valid;
    c.change(broken);
    // The type matters: an exception of the JSON library escaping from the decoder would fail the
    // case.
    EXPECT_THROW(channelFromJson(broken), ChannelDecodeError) << c.what;
  }
}

// JSON has no notation for these values. nlohmann would write NaN as null, which decoding takes as
// the default, so a NaN interval would silently come back as 10.0.
TEST(ChannelJson, NonFiniteValuesCannotBeEncoded) {
  Channel c = fullChannel();
  c.slideInterval = std::nan("");
  EXPECT_THROW(channelToJson(c), std::invalid_argument);
  // Starts again from a valid channel, otherwise the NaN interval would still throw and hide
  // whether the infinite time is refused.
  c = fullChannel();
  c.epochStart = timestampFromSeconds(std::numeric_limits<double>::infinity());
  EXPECT_THROW(channelToJson(c), std::invalid_argument);
}

TEST(ChannelModel, EqualityComparesEveryFieldInOrder) {
  const Channel base = fullChannel();
  Channel other = base;
  EXPECT_EQ(other, base);
  // 10.5 against 10.0 shows that the fraction of a second counts; a comparison in whole seconds
  // would call them equal.
  other.slideInterval = 10.5;
  Channel tenSeconds = base;
  tenSeconds.slideInterval = 10.0;
  EXPECT_NE(other, tenSeconds);
  other = base;
  std::swap(other.blacklistIds[0], other.blacklistIds[1]);
  EXPECT_NE(other, base) << "same entries, other order";
}

// Equal ids must hash alike or the set could not find `b` through the stored `a`. Episode 42 and
// song 42 share a number and still take two places. Their hashes are not compared, as unequal
// values may collide.
TEST(ChannelModel, MediaIdsCompareAndHashByTypeAndNumber) {
  const ChannelMediaId a{MediaType::episode, 42};
  const ChannelMediaId b{MediaType::episode, 42};
  const ChannelMediaId song{MediaType::song, 42};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<ChannelMediaId>{}(a), std::hash<ChannelMediaId>{}(b));
  EXPECT_NE(a, song);
  std::unordered_set<ChannelMediaId> set{a, song};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(b));
  EXPECT_EQ(channelMediaIdFromJson(channelMediaIdToJson(a)), a);
}

// Each code supplies its own prefix and the second argument follows it unchanged.
TEST(ChannelModel, ErrorTexts) {
  EXPECT_STREQ(ChannelError(ChannelErrorCode::channelNotFound, kId).what(), ("Channel not found: " + kId).c_str());
  EXPECT_STREQ(ChannelError(ChannelErrorCode::persistenceFailed, "disk full").what(),
               "Failed to persist channels: disk full");
}

TEST(ChannelModel, UuidTextIsCheckedAndUpperCased) {
  EXPECT_EQ(canonicalUuid("0e3c5f2a-1b2c-4d5e-8f90-a1b2c3d4e5f6"), kId);
  // In order: empty, no hyphens, a G as the last digit, a trailing space, and braces in place of
  // the first and last digits. The G and the brace texts have the right length of 36 with hyphens
  // in the right places, so only a check of each digit refuses them.
  for (const char* bad : {"", "0E3C5F2A1B2C4D5E8F90A1B2C3D4E5F6", "0E3C5F2A-1B2C-4D5E-8F90-A1B2C3D4E5FG",
                          "0E3C5F2A-1B2C-4D5E-8F90-A1B2C3D4E5F6 ", "{E3C5F2A-1B2C-4D5E-8F90-A1B2C3D4E5F}"}) {
    EXPECT_FALSE(canonicalUuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace marquelle::testing
