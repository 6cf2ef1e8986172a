/*
 * Converts movie and TV ratings between enum values and text along two paths. The strict path,
 * which the JSON readers use, accepts just the exact spelling that ratingText gives and reports
 * anything else as a failure. The lenient path, parseMovieRating and parseTVRating, ignores case
 * and surrounding white space and falls back to nr instead of failing. Writing and strict reading
 * share the spellings in ratingText, while the lenient parsers compare against their own
 * upper-case literals.
 */
#include "store/LibraryRecords.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/Text.h"

namespace marquelle {
namespace {

// fromText searches this list, so a rating left out of it could still be written to JSON but would
// be rejected when read back.
constexpr std::array<MovieRating, 7> kMovieRatings{MovieRating::g,  MovieRating::pg, MovieRating::pg13,
                                                   MovieRating::r,  MovieRating::nc17, MovieRating::nr,
                                                   MovieRating::unrated};
constexpr std::array<TVRating, 7> kTVRatings{TVRating::tvY,  TVRating::tvY7, TVRating::tvG, TVRating::tvPG,
                                             TVRating::tv14, TVRating::tvMA, TVRating::nr};

// Trimmed of white space and newlines, then upper-cased. Every text compared against is ASCII,
// so ASCII upper-casing finds exactly the same matches as full Unicode upper-casing would.
std::string normalisedCertification(std::string_view raw) {
  std::string value = text::trimWhitespace(raw);
  for (char& c : value) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return value;
}

// The type of Rating picks the ratingText overload. The match is case-sensitive: "PG-13" is found,
// "pg-13" gives nullopt.
template <typename Rating, std::size_t N>
std::optional<Rating> fromText(const std::array<Rating, N>& cases, std::string_view value) {
  for (Rating rating : cases) {
    if (ratingText(rating) == value) return rating;
  }
  return std::nullopt;
}

}  // namespace

std::string_view ratingText(MovieRating rating) {
  switch (rating) {
    case MovieRating::g: return "G";
    case MovieRating::pg: return "PG";
    case MovieRating::pg13: return "PG-13";
    case MovieRating::r: return "R";
    case MovieRating::nc17: return "NC-17";
    case MovieRating::nr: return "NR";
    case MovieRating::unrated: return "Unrated";
  }
  // Reached just for a value outside the enumerators, such as one cast from an integer; it is
  // written as "NR" and so reads back as nr.
  return "NR";
}

std::string_view ratingText(TVRating rating) {
  switch (rating) {
    case TVRating::tvY: return "TV-Y";
    case TVRating::tvY7: return "TV-Y7";
    case TVRating::tvG: return "TV-G";
    case TVRating::tvPG: return "TV-PG";
    case TVRating::tv14: return "TV-14";
    case TVRating::tvMA: return "TV-MA";
    case TVRating::nr: return "NR";
  }
  return "NR";
}

std::optional<MovieRating> movieRatingFromText(std::string_view value) { return fromText(kMovieRatings, value); }
std::optional<TVRating> tvRatingFromText(std::string_view value) { return fromText(kTVRatings, value); }

const std::array<MovieRating, 7>& allMovieRatings() { return kMovieRatings; }
const std::array<TVRating, 7>& allTVRatings() { return kTVRatings; }

MovieRating parseMovieRating(std::string_view raw) {
  const std::string value = normalisedCertification(raw);
  if (value == "G") return MovieRating::g;
  if (value == "PG") return MovieRating::pg;
  if (value == "PG-13") return MovieRating::pg13;
  if (value == "R") return MovieRating::r;
  if (value == "NC-17") return MovieRating::nc17;
  // The input is upper-cased by now, so the literal must be too; ratingText's "Unrated" would
  // never match here.
  if (value == "UNRATED") return MovieRating::unrated;
  // Empty and unknown texts end here along with "NR" itself; "pg13" without its hyphen also
  // becomes nr.
  return MovieRating::nr;
}

TVRating parseTVRating(std::string_view raw) {
  const std::string value = normalisedCertification(raw);
  if (value == "TV-Y") return TVRating::tvY;
  if (value == "TV-Y7") return TVRating::tvY7;
  if (value == "TV-G") return TVRating::tvG;
  if (value == "TV-PG") return TVRating::tvPG;
  if (value == "TV-14") return TVRating::tv14;
  if (value == "TV-MA") return TVRating::tvMA;
  return TVRating::nr;
}

void to_json(nlohmann::json& json, MovieRating rating) { json = std::string(ratingText(rating)); }
void to_json(nlohmann::json& json, TVRating rating) { json = std::string(ratingText(rating)); }

void from_json(const nlohmann::json& json, MovieRating& rating) {
  // The type is checked first because get_ref throws the JSON library's own exception on a
  // non-string; this way a number or null ends in the same invalid_argument as an unknown text.
  const auto found = json.is_string() ? movieRatingFromText(json.get_ref<const std::string&>()) : std::nullopt;
  if (!found) throw std::invalid_argument("Not a movie rating: " + json.dump());
  // Assigned after the check, so a throw leaves the caller's value as it was.
  rating = *found;
}

void from_json(const nlohmann::json& json, TVRating& rating) {
  // The target type decides which texts count: "PG" fails here, while "NR" is accepted for both
  // kinds.
  const auto found = json.is_string() ? tvRatingFromText(json.get_ref<const std::string&>()) : std::nullopt;
  if (!found) throw std::invalid_argument("Not a TV rating: " + json.dump());
  rating = *found;
}

}  // namespace marquelle
