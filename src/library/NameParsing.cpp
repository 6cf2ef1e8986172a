#include "library/NameParsing.h"

#include <memory>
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

SeasonEpisode parseSeasonEpisode(std::string_view fileName) {
  struct Rule {
    Pattern longForm;
    Pattern shortForm;
    bool hasSeason;
  };
  static const Rule rules[] = {
      {Pattern(R"(s(\d{1,2})e(\d{1,3})(?:-\d{1,3})?)"), Pattern(R"(s(\d{1,2})e(\d{1,3}))"), true},
      {Pattern(R"(\be(\d{1,3})(?:-\d{1,3})?\b)"), Pattern(R"(e(\d{1,3}))"), false},
      {Pattern(R"((\d{1,2})x(\d{1,3})(?:-\d{1,3})?)"), Pattern(R"((\d{1,2})x(\d{1,3}))"), true},
  };
  const icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(text::toLower(fileName));
  for (const Rule& rule : rules) {
    const auto found = rule.longForm.search(lowered);
    if (found.empty()) continue;
    const auto groups = rule.shortForm.search(found[0]);
    if (groups.empty()) continue;
    if (rule.hasSeason) return {toInteger(groups[1]), toInteger(groups[2])};
    return {std::nullopt, toInteger(groups[1])};
  }
  return {};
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
