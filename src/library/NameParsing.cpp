#include "library/NameParsing.h"

#include <algorithm>
#include <memory>
#include <regex>
#include <vector>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

#include "platform/Text.h"

namespace marquelle::names {
namespace {

// One compiled pattern, shared by every thread (ICU patterns are immutable; each search makes
// its own matcher).
class Pattern {
 public:
  explicit Pattern(const char* source) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, parseError, status));
    if (U_FAILURE(status)) pattern_.reset();
  }

  // The groups 0..n of the first match in `text`, as UTF-8; empty when nothing matches.
  std::vector<std::string> search(const icu::UnicodeString& text) const {
    std::vector<std::string> groups;
    if (!pattern_) return groups;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return groups;
    for (int32_t index = 0; index <= matcher->groupCount(); ++index) {
      std::string group;
      matcher->group(index, status).toUTF8String(group);
      if (U_FAILURE(status)) return {};
      groups.push_back(std::move(group));
    }
    return groups;
  }
  std::vector<std::string> search(std::string_view text) const {
    return search(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
  }
  // Where the first match in `text` begins (in UTF-16 units), or absent.
  std::optional<int32_t> matchStart(const icu::UnicodeString& text) const {
    if (!pattern_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    const int32_t start = matcher->start(status);
    if (U_FAILURE(status)) return std::nullopt;
    return start;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

// Decimal digits (ASCII only; ICU's \d also admits other scripts' digits, which do not convert).
std::optional<std::int64_t> toInteger(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char character : digits) {
    if (character < '0' || character > '9') return std::nullopt;
    value = value * 10 + (character - '0');
  }
  return value;
}

// The byte offset just past the last tab or space separator in `text`; absent when it has none.
std::optional<std::size_t> afterLastSpace(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::optional<std::size_t> after;
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 point = 0;
    U8_NEXT(bytes, offset, length, point);
    if (point == '\t' || (point >= 0 && u_charType(point) == U_SPACE_SEPARATOR)) {
      after = static_cast<std::size_t>(offset);
    }
  }
  return after;
}

const Pattern& titleYearPattern() {
  static const Pattern pattern(R"(^(.+?)\s*\((\d{4})\)\s*$)");
  return pattern;
}

}  // namespace

TitleAndYear parseTitleAndYear(std::string_view folderName) {
  const auto groups = titleYearPattern().search(folderName);
  // A year written in digits of another script matches but does not convert: the title is still
  // the part before the parentheses.
  if (groups.size() == 3) return {text::trimSpaces(groups[1]), toInteger(groups[2])};
  return {text::trimSpaces(folderName), std::nullopt};
}

std::optional<std::int64_t> parseSeasonNumber(std::string_view name) {
  static const Pattern shortForm("s(\\d{1,2})");
  static const Pattern longForm("season\\s*(\\d{1,2})");
  const std::string lowered = text::toLower(name);
  if (const auto groups = shortForm.search(lowered); !groups.empty()) {
    return toInteger(std::string_view(groups[0]).substr(1));
  }
  if (const auto groups = longForm.search(lowered); !groups.empty()) {
    // The number is the last piece of the match split at spaces and tabs (any space separator,
    // the no-break space included): "season01" has no separate number and so gives no season.
    const std::string& matched = groups[0];
    const auto start = afterLastSpace(matched);
    if (!start) return std::nullopt;
    return toInteger(std::string_view(matched).substr(*start));
  }
  return std::nullopt;
}

namespace {

struct EpisodeRule {
  Pattern longForm;
  Pattern shortForm;
  bool hasSeason;
};

// The three forms in the order they are tried: "s01e02", "e07", "1x05".
using EpisodeRules = EpisodeRule[3];
const EpisodeRules& episodeRules() {
  static const EpisodeRules rules = {
      {Pattern(R"(s(\d{1,2})e(\d{1,3})(?:-\d{1,3})?)"), Pattern(R"(s(\d{1,2})e(\d{1,3}))"), true},
      {Pattern(R"(\be(\d{1,3})(?:-\d{1,3})?\b)"), Pattern(R"(e(\d{1,3}))"), false},
      {Pattern(R"((\d{1,2})x(\d{1,3})(?:-\d{1,3})?)"), Pattern(R"((\d{1,2})x(\d{1,3}))"), true},
  };
  return rules;
}

}  // namespace

SeasonEpisode parseSeasonEpisode(std::string_view fileName) {
  const icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(text::toLower(fileName));
  for (const EpisodeRule& rule : episodeRules()) {
    const auto found = rule.longForm.search(lowered);
    if (found.empty()) continue;
    const auto groups = rule.shortForm.search(found[0]);
    if (groups.empty()) continue;
    if (rule.hasSeason) return {toInteger(groups[1]), toInteger(groups[2])};
    return {std::nullopt, toInteger(groups[1])};
  }
  return {};
}

std::optional<std::string> textBeforeEpisodeMark(std::string_view fileName) {
  const icu::UnicodeString original =
      icu::UnicodeString::fromUTF8(icu::StringPiece(fileName.data(), static_cast<int32_t>(fileName.size())));
  const icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(text::toLower(fileName));
  for (const EpisodeRule& rule : episodeRules()) {
    const auto found = rule.longForm.search(lowered);
    if (found.empty() || rule.shortForm.search(found[0]).empty()) continue;
    const auto start = rule.longForm.matchStart(lowered);
    if (!start) return std::nullopt;
    // Lower-casing keeps the length of nearly every text; where it does not, the lower-cased
    // text before the mark is the best there is.
    const icu::UnicodeString& source = lowered.length() == original.length() ? original : lowered;
    std::string before;
    source.tempSubString(0, *start).toUTF8String(before);
    return before;
  }
  return std::nullopt;
}

namespace {

bool isAsciiAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// A byte of a word: an ASCII letter or digit, or any byte of a non-ASCII character.
bool isWordByte(char c) { return isAsciiAlphanumeric(c) || static_cast<unsigned char>(c) >= 0x80; }

// Underscores always, and dots between two word characters, read as spaces; runs of spaces
// become one. Separators are ASCII, so working on bytes never splits a character.
std::string readSeparatorsAsSpaces(std::string_view name) {
  std::string spaced;
  spaced.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_' || c == '\t' ||
        (c == '.' && i > 0 && i + 1 < name.size() && isWordByte(name[i - 1]) && isWordByte(name[i + 1]))) {
      c = ' ';
    }
    if (c == ' ' && !spaced.empty() && spaced.back() == ' ') continue;
    spaced.push_back(c);
  }
  return spaced;
}

// Trims spaces and the separators people put around names (" - ", dots, dashes, a bracket left
// open or closed by the cut) from both ends.
std::string trimSeparators(std::string_view text) {
  static constexpr std::string_view kBoth = " \t-._,:;|~#+";
  static constexpr std::string_view kStartOnly = ")]}";
  static constexpr std::string_view kEndOnly = "([{";
  static constexpr std::string_view kDashes[] = {"\u2013", "\u2014"};  // en and em dash
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    if (kBoth.find(text.front()) != std::string_view::npos || kStartOnly.find(text.front()) != std::string_view::npos) {
      text.remove_prefix(1);
      changed = true;
      continue;
    }
    if (kBoth.find(text.back()) != std::string_view::npos || kEndOnly.find(text.back()) != std::string_view::npos) {
      text.remove_suffix(1);
      changed = true;
      continue;
    }
    for (const auto dash : kDashes) {
      if (text.starts_with(dash)) {
        text.remove_prefix(dash.size());
        changed = true;
      } else if (text.ends_with(dash)) {
        text.remove_suffix(dash.size());
        changed = true;
      }
    }
  }
  return text::trimSpaces(text);
}

// ASCII letters lower-cased, every other byte kept, so positions match the original.
std::string asciiLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Cuts part marks ("CD1", "Part 2", "(Disc 1)") and extra marks (" - Trailer", "sample",
// "-featurette", "Deleted Scenes") from the end of a title, as often as they follow one another.
std::string withoutTrailingMarks(std::string title) {
  static const std::regex kMarks[] = {
      std::regex(R"((^|[\s\-._\[(]+)(cd|disc|disk|dvd|part|pt)[\s\-._]*\d{1,2}[\])]?$)"),
      std::regex(R"((^|[\s\-._\[(]+)(sample|trailer|teaser|featurette|extras?|bonus|deleted[\s\-._]*scenes?|)"
                 R"(behind[\s\-._]*the[\s\-._]*scenes|behindthescenes|making[\s\-._]*of)[\])]?$)"),
      // Marks that are also ordinary words count only in the "-short" form media managers use.
      std::regex(R"((-)(short|scene|interview|other|deleted)$)"),
  };
  bool cut = true;
  while (cut) {
    cut = false;
    const std::string lowered = asciiLower(title);
    for (const auto& mark : kMarks) {
      std::smatch match;
      if (std::regex_search(lowered, match, mark)) {
        title = trimSeparators(std::string_view(title).substr(0, static_cast<std::size_t>(match.position(0))));
        cut = true;
        break;
      }
    }
  }
  return title;
}

bool isYearToken(std::string_view token) {
  return token.size() == 4 && (token.starts_with("19") || token.starts_with("20")) &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> showNameFromFileName(std::string_view fileName) {
  const auto before = textBeforeEpisodeMark(fileName);
  if (!before) return std::nullopt;
  std::string show = trimSeparators(readSeparatorsAsSpaces(*before));
  if (show.empty()) return std::nullopt;
  return show;
}

TitleAndYear filmTitleFromFileName(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  const std::string_view base = dot == std::string_view::npos || dot == 0 ? fileName : fileName.substr(0, dot);
  const std::string spaced = readSeparatorsAsSpaces(base);

  static const std::regex kBracketedYear(R"([(\[]((?:19|20)\d\d)[)\]])");
  std::smatch match;
  if (std::regex_search(spaced, match, kBracketedYear)) {
    std::string title = trimSeparators(std::string_view(spaced).substr(0, static_cast<std::size_t>(match.position(0))));
    if (!title.empty()) return {withoutTrailingMarks(std::move(title)), toInteger(match.str(1))};
  }

  // A bare year followed by further words: the last such year ends the title.
  std::vector<std::pair<std::size_t, std::size_t>> tokens;  // (start, length)
  for (std::size_t start = 0; start < spaced.size();) {
    const auto end = std::min(spaced.find(' ', start), spaced.size());
    if (end > start) tokens.emplace_back(start, end - start);
    start = end + 1;
  }
  for (std::size_t index = tokens.size() >= 2 ? tokens.size() - 2 : 0; index >= 1 && index < tokens.size(); --index) {
    const std::string_view token = std::string_view(spaced).substr(tokens[index].first, tokens[index].second);
    if (!isYearToken(token)) continue;
    std::string title = trimSeparators(std::string_view(spaced).substr(0, tokens[index].first));
    if (!title.empty()) return {withoutTrailingMarks(std::move(title)), toInteger(token)};
  }
  return {withoutTrailingMarks(trimSeparators(spaced)), std::nullopt};
}

TrackAndTitle parseTrackNumberAndTitle(std::string_view fileName) {
  static const Pattern separated(R"(^(\d{1,3})\s*[-\.]\s*(.+)$)");
  static const Pattern spaced(R"(^(\d{1,3})\s+(.+)$)");
  const auto dot = fileName.rfind('.');
  const std::string base = text::trimSpaces(dot == std::string_view::npos ? fileName : fileName.substr(0, dot));
  for (const Pattern* pattern : {&separated, &spaced}) {
    const auto groups = pattern->search(base);
    if (groups.size() != 3) continue;
    std::string title = text::trimSpaces(groups[2]);
    if (!title.empty()) return {toInteger(groups[1]), std::move(title)};
  }
  return {std::nullopt, base};
}

}  // namespace marquelle::names
