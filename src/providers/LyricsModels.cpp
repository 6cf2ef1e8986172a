/*
 * Maps a LyricsResult to and from JSON, and turns LRC text into a sorted, numbered list of timed
 * lines. The LRC path splits and trims the text, drops empty and metadata lines, matches the rest
 * against one shared pattern, sorts what was kept and only then gives out ids. A line that fails
 * on the way is dropped without an error.
 */
#include "providers/LyricsModels.h"

#include <algorithm>
#include <array>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "platform/Text.h"
#include "providers/JsonDecoding.h"

namespace marquelle {

namespace jf = json_fields;

void to_json(nlohmann::json& json, const LyricsResult& value) {
  json = nlohmann::json::object();
  // A present but empty text is written as well, so it reads back as present rather than absent.
  if (value.syncedLyrics) json["syncedLyrics"] = *value.syncedLyrics;
  if (value.plainLyrics) json["plainLyrics"] = *value.plainLyrics;
  json["source"] = value.source;
}

void from_json(const nlohmann::json& json, LyricsResult& value) {
  // Fields are gathered in a local and moved over at the end, so a DecodingError halfway leaves
  // the caller's value as it was.
  LyricsResult result;
  result.syncedLyrics = jf::optionalString(json, "syncedLyrics");
  result.plainLyrics = jf::optionalString(json, "plainLyrics");
  result.source = jf::requiredString(json, "source");
  value = std::move(result);
}

namespace {

// Lines that start with one of these (compared lower-cased) carry the song's metadata, not words.
constexpr std::array<std::string_view, 10> kTagPrefixes{"[ar:",     "[ti:", "[al:", "[au:", "[length:",
                                                        "[offset:", "[re:", "[ve:", "[id:", "[by:"};

// "\d" and "\s" are Unicode classes: digits of other scripts match here and are refused when the
// numbers are read.
const icu::RegexPattern* timeTagPattern() {
  // Compiled once, on first use; the language makes this initialisation thread-safe. A failed
  // compile is kept as well: the pointer then stays null and parseLRC gives an empty list on each
  // call.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8("^\\[(\\d{1,3}):(\\d{2})\\.(\\d{2,3})\\]\\s*(.*)"), 0, status));
    return U_SUCCESS(status) ? std::move(compiled) : nullptr;
  }();
  return pattern.get();
}

// The digits as a number when all of them are ASCII digits.
std::optional<std::int64_t> readAsciiDigits(const icu::UnicodeString& digits) {
  std::int64_t value = 0;
  for (std::int32_t i = 0; i < digits.length(); ++i) {
    const char16_t c = digits.charAt(i);
    if (c < u'0' || c > u'9') return std::nullopt;
    // There is no overflow check: the pattern hands over at most three digits per group.
    value = value * 10 + (c - u'0');
  }
  return digits.isEmpty() ? std::nullopt : std::optional<std::int64_t>(value);
}

struct TimedText {
  double time;
  std::string text;
};

std::optional<TimedText> readTimedLine(const icu::RegexPattern& pattern, const std::string& line) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(line);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  // find looks for a match at any position, so it is the "^" in the pattern that ties the tag to
  // the start of the line.
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  const auto group = [&](int index) { return matcher->group(index, status); };
  const icu::UnicodeString minutesText = group(1), secondsText = group(2), fractionText = group(3), rest = group(4);
  if (U_FAILURE(status)) return std::nullopt;

  const auto minutes = readAsciiDigits(minutesText);
  const auto seconds = readAsciiDigits(secondsText);
  if (!minutes || !seconds) return std::nullopt;
  // A fraction in digits of another script counts as 0 and the line is kept, whereas such minutes
  // or seconds drop it.
  const double fraction = static_cast<double>(readAsciiDigits(fractionText).value_or(0));
  // Two digits are hundredths and three are thousandths: "[01:23.45]" gives 60 + 23 + 45 / 100 =
  // 83.45. Code points are counted because some digits take two UTF-16 units.
  const double scale = fractionText.countChar32() == 2 ? 100.0 : 1000.0;

  TimedText timed;
  timed.time = static_cast<double>(*minutes * 60 + *seconds) + fraction / scale;
  rest.toUTF8String(timed.text);
  return timed;
}

bool isTagLine(const std::string& line) {
  const std::string lowered = text::toLower(line);
  return std::any_of(kTagPrefixes.begin(), kTagPrefixes.end(),
                     [&lowered](std::string_view prefix) { return lowered.starts_with(prefix); });
}

}  // namespace

std::vector<LRCLine> parseLRC(std::string_view lrcText) {
  const icu::RegexPattern* pattern = timeTagPattern();
  if (pattern == nullptr) return {};
  std::vector<TimedText> kept;
  for (const std::string& rawLine : text::splitLines(lrcText)) {
    const std::string line = text::trimSpaces(rawLine);
    if (line.empty() || isTagLine(line)) continue;
    if (auto timed = readTimedLine(*pattern, line)) kept.push_back(std::move(*timed));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const TimedText& a, const TimedText& b) { return a.time < b.time; });
  std::vector<LRCLine> lines;
  lines.reserve(kept.size());
  for (auto& timed : kept) {
    // The size is read before the push, so ids follow the sorted order: "[00:10.00]B" before
    // "[00:05.00]A" in the text gives A id 0 and B id 1.
    lines.push_back(LRCLine{static_cast<std::int64_t>(lines.size()), timed.time, std::move(timed.text)});
  }
  return lines;
}

}  // namespace marquelle
