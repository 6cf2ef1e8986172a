/*
 * Formats and parses the log's fixed-width local timestamps, names calendar days, shortens paths
 * and function signatures, and escapes messages so that each stays on one line. Formatting goes
 * through a per-thread cache of the last second, which a process-wide generation number
 * invalidates when the time zone changes. Parsing runs in two steps: a shape check against one
 * pattern, then range checks on the decoded fields. The path and signature helpers return views
 * into their argument, so the caller must keep that text alive.
 */
#include "logging/LogFormat.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace marquelle::logformat {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Raised by timeZoneChanged(). Each thread compares it with the number in its own cache, so no
// thread has to touch another's cache.
std::atomic<unsigned> gTimeZoneGeneration{0};

// The formatted "yyyy-MM-dd HH:mm:ss." prefix and "+hhmm" zone of the last second a thread
// formatted. Local-time conversion (localtime_r takes the C library's time-zone lock) runs only
// when the second changes; zone changes happen on whole seconds, so the cache is never stale.
struct SecondCache {
  // Microseconds divided down to seconds cannot reach INT64_MIN, so a thread's first call misses
  // the cache and fills it.
  std::int64_t second = INT64_MIN;
  unsigned generation = 0;
  char date[20] = {};  // "yyyy-MM-dd HH:mm:ss."
  char zone[5] = {};   // "+hhmm"
};
thread_local SecondCache tCache;

inline void put2(char* out, int value) noexcept {
  out[0] = static_cast<char>('0' + (value / 10) % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

inline void put4(char* out, int value) noexcept {
  if (value < 0) value = -value;
  out[0] = static_cast<char>('0' + (value / 1000) % 10);
  out[1] = static_cast<char>('0' + (value / 100) % 10);
  out[2] = static_cast<char>('0' + (value / 10) % 10);
  out[3] = static_cast<char>('0' + value % 10);
}

// Rebuilds both cached parts for one second. If localtime_r fails, the UTC fields are used with
// the offset left at 0, so the digits and the "+0000" zone still agree.
void fillCache(SecondCache& cache, std::int64_t second, unsigned generation) noexcept {
  const auto clock = static_cast<std::time_t>(second);
  std::tm local{};
  long offsetSeconds = 0;
  if (::localtime_r(&clock, &local) != nullptr) {
    offsetSeconds = local.tm_gmtoff;
  } else {
    ::gmtime_r(&clock, &local);
  }
  char* d = cache.date;
  put4(d, local.tm_year + 1900);
  d[4] = '-';
  put2(d + 5, local.tm_mon + 1);
  d[7] = '-';
  put2(d + 8, local.tm_mday);
  d[10] = ' ';
  put2(d + 11, local.tm_hour);
  d[13] = ':';
  put2(d + 14, local.tm_min);
  d[16] = ':';
  put2(d + 17, local.tm_sec);
  d[19] = '.';
  cache.zone[0] = offsetSeconds < 0 ? '-' : '+';
  // The sign is already written, so the minutes are taken from the absolute value: -12600 s gives
  // 210 minutes, then 3 and 30, hence "-0330".
  const long offsetMinutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  put2(cache.zone + 1, static_cast<int>(offsetMinutes / 60));
  put2(cache.zone + 3, static_cast<int>(offsetMinutes % 60));
  cache.second = second;
  cache.generation = generation;
}

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Does not check its input: callers run matchesAt() first. At most six digits are read, so the int
// cannot overflow.
inline int digits(const char* p, int count) noexcept {
  int value = 0;
  for (int i = 0; i < count; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

// Where the pattern has a digit (d) or a fixed character.
constexpr char kPattern[] = "dddd-dd-dd dd:dd:dd.dddddd+dddd";
static_assert(sizeof(kPattern) - 1 == kTimestampLength);

// Checks shape only, so month 13 passes here and is refused in parseTimestamp(). The caller must
// guarantee kTimestampLength readable characters at p.
bool matchesAt(const char* p) noexcept {
  for (std::size_t i = 0; i < kTimestampLength; ++i) {
    const char want = kPattern[i];
    if (want == 'd') {
      if (!isDigit(p[i])) return false;
    } else if (want == '+') {
      if (p[i] != '+' && p[i] != '-') return false;
    } else if (p[i] != want) {
      return false;
    }
  }
  return true;
}

struct CivilDay {
  int year;
  unsigned month;
  unsigned day;
};

CivilDay localCivilDay(TimePoint when) noexcept {
  const auto clock = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (::localtime_r(&clock, &local) == nullptr) {
    ::gmtime_r(&clock, &local);
  }
  return {local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)};
}

std::string formatDay(int year, unsigned month, unsigned day) {
  std::string out(10, '0');
  put4(out.data(), year);
  out[4] = '-';
  put2(out.data() + 5, static_cast<int>(month));
  out[7] = '-';
  put2(out.data() + 8, static_cast<int>(day));
  return out;
}

// The character before must be a blank, a colon or the start of the text, so a name that merely
// ends in "operator" does not count.
inline bool isOperatorAt(std::string_view s, std::size_t i) noexcept {
  return s.compare(i, 8, "operator") == 0 && (i == 0 || s[i - 1] == ':' || s[i - 1] == ' ');
}

constexpr std::string_view kAnonymous = "(anonymous namespace)";

// Four digits are enough: the callers pass control characters and the two separators, at most
// 0x2029.
void appendHex4(std::string& out, std::uint32_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u{";
  out.push_back(kHex[(value >> 12) & 0xF]);
  out.push_back(kHex[(value >> 8) & 0xF]);
  out.push_back(kHex[(value >> 4) & 0xF]);
  out.push_back(kHex[value & 0xF]);
  out.push_back('}');
}

}  // namespace

// Writes exactly kTimestampLength characters and no terminating zero: 20 for the date and time, 6
// for the fraction, 5 for the zone. The caller provides the room.
void formatTimestamp(TimePoint when, char* out) noexcept {
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t second = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives
  // second 0 and fraction -1, which becomes second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    second -= 1;
  }
  const unsigned generation = gTimeZoneGeneration.load(std::memory_order_relaxed);
  SecondCache& cache = tCache;
  if (cache.second != second || cache.generation != generation) {
    fillCache(cache, second, generation);
  }
  std::memcpy(out, cache.date, sizeof cache.date);
  char* f = out + 20;
  // Filled from the last digit back, which keeps leading zeros: 42 becomes "000042".
  for (int i = 5; i >= 0; --i) {
    f[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  std::memcpy(out + 26, cache.zone, sizeof cache.zone);
}

std::string timestamp(TimePoint when) {
  std::string out(kTimestampLength, ' ');
  formatTimestamp(when, out.data());
  return out;
}

void timeZoneChanged() noexcept { gTimeZoneGeneration.fetch_add(1, std::memory_order_relaxed); }

std::optional<TimePoint> parseTimestamp(std::string_view text) {
  if (text.size() != kTimestampLength || !matchesAt(text.data())) {
    return std::nullopt;
  }
  const char* p = text.data();
  const int year = digits(p, 4);
  const int month = digits(p + 5, 2);
  const int day = digits(p + 8, 2);
  const int hour = digits(p + 11, 2);
  const int minute = digits(p + 14, 2);
  const int second = digits(p + 17, 2);
  const int fraction = digits(p + 20, 6);
  const int offsetHours = digits(p + 27, 2);
  const int offsetMinutes = digits(p + 29, 2);
  // Second 60 is refused too, so a leap second does not parse. Month and day are left to
  // date.ok(), which knows month lengths and leap years.
  if (hour > 23 || minute > 59 || second > 59 || offsetHours > 23 || offsetMinutes > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) {
    return std::nullopt;
  }
  // The text holds local time, so the offset is subtracted to reach UTC: 01:00 at +0200 becomes
  // 23:00 of the day before.
  const int sign = p[26] == '-' ? -1 : 1;
  const auto offset = std::chrono::minutes(sign * (offsetHours * 60 + offsetMinutes));
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second) + microseconds(fraction);
  return TimePoint(duration_cast<TimePoint::duration>((local - offset).time_since_epoch()));
}

std::optional<TimePoint> findTimestamp(std::string_view line) {
  if (line.size() < kTimestampLength) {
    return std::nullopt;
  }
  // The size check above keeps this unsigned subtraction from wrapping; last is the final position
  // where a whole timestamp still fits.
  const std::size_t last = line.size() - kTimestampLength;
  for (std::size_t i = 0; i <= last; ++i) {
    if (isDigit(line[i]) && matchesAt(line.data() + i)) {
      // The first match wins, even when its fields are out of range.
      return parseTimestamp(line.substr(i, kTimestampLength));
    }
  }
  return std::nullopt;
}

std::string dayString(TimePoint when) {
  const CivilDay day = localCivilDay(when);
  return formatDay(day.year, day.month, day.day);
}

// Subtracts calendar days, not spans of 24 hours, so a 23 or 25 hour day at a clock change cannot
// shift the result. Two days before 2024-03-01 is 2024-02-28.
std::string dayStringDaysBefore(TimePoint when, int days) {
  const CivilDay local = localCivilDay(when);
  const std::chrono::year_month_day date{std::chrono::year{local.year}, std::chrono::month{local.month},
                                         std::chrono::day{local.day}};
  const std::chrono::year_month_day earlier{std::chrono::sys_days(date) - std::chrono::days(days)};
  return formatDay(static_cast<int>(earlier.year()), static_cast<unsigned>(earlier.month()),
                   static_cast<unsigned>(earlier.day()));
}

std::string_view lastPathComponent(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Drops only the last extension, so "a/b.tar.gz" gives "b.tar". A dot in first place is part of
// the name, so ".profile" stays whole.
std::string_view fileStem(std::string_view path) noexcept {
  std::string_view name = lastPathComponent(path);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  return name;
}

// For example, "void marquelle::Foo::bar(int) const" has its last outer blank before "marquelle"
// and its first '(' after "bar", which leaves "Foo::bar" once the prefix is stripped.
std::string_view functionName(std::string_view s) noexcept {
  // One pass at angle-bracket depth 0: the name starts after the last blank (which ends the
  // return type and any "static"/"virtual") and ends at the first '(' of the parameter list. A
  // lambda's signature continues after its enclosing function's parameters, so it reduces to
  // the enclosing function.
  std::size_t start = 0;
  std::size_t end = s.size();
  int angle = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // This text holds both a parenthesis and a blank; unless skipped whole, it would end the name
    // or move its start.
    if (s[i] == '(' && s.compare(i, kAnonymous.size(), kAnonymous) == 0) {
      i += kAnonymous.size() - 1;
      continue;
    }
    // Operator names hold characters the scan gives a meaning to. In "operator<(", the '<' would
    // raise the depth and hide the parameter list, and in "operator()" the name would end too
    // early.
    if (s[i] == 'o' && isOperatorAt(s, i)) {
      std::size_t j = i + 8;
      if (s.compare(j, 2, "()") == 0) {
        j += 2;
      } else if (j < s.size() && s[j] == ' ') {  // conversion, new or delete: the name runs to '('
        while (j < s.size() && s[j] != '(') ++j;
      } else {
        while (j < s.size() && std::strchr("<>=!+-*/%^&|~[],", s[j]) != nullptr && s[j] != '\0') ++j;
      }
      i = j - 1;
      continue;
    }
    const char c = s[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (angle == 0 && c == ' ') {
      if (s.compare(i, 7, " [with ") == 0) {  // template arguments GCC appends
        end = i;
        break;
      }
      start = i + 1;
    } else if (angle == 0 && c == '(') {
      end = i;
      break;
    }
  }
  if (start > end) start = end;
  std::string_view name = s.substr(start, end - start);
  // Repeats until a pass strips nothing, since prefixes can follow one another:
  // "marquelle::(anonymous namespace)::put2" becomes "put2". The size test keeps a name that
  // equals a prefix from becoming empty.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view prefix : {std::string_view("marquelle::"), std::string_view("(anonymous namespace)::"),
                                    std::string_view("{anonymous}::")}) {
      if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
        name.remove_prefix(prefix.size());
        stripped = true;
      }
    }
  }
  return name.empty() ? s : name;
}

// Bytes before plainFrom are already in out or replaced there; those from plainFrom to i are
// waiting to be copied in one append. Each branch that writes something else must call
// flushPlain(i) first and then move plainFrom past what it replaced.
void appendEscaped(std::string& out, std::string_view message) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t size = message.size();
  std::size_t plainFrom = 0;
  std::size_t i = 0;
  auto flushPlain = [&](std::size_t upTo) {
    if (upTo > plainFrom) out.append(message.data() + plainFrom, upTo - plainFrom);
  };
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) {  // C0 control or DEL
      flushPlain(i);
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        appendHex4(out, c);
      }
      plainFrom = ++i;
      continue;
    }
    // A multi-byte sequence: decode it strictly (no overlongs, no surrogates, at most U+10FFFF).
    std::size_t length = 0;
    std::uint32_t code = 0;
    // The range allowed for the second byte, narrowed for four lead bytes. Later bytes use the
    // full 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    std::size_t valid = 1;  // bytes of the maximal valid prefix, lead included
    if (length != 0) {
      for (; valid < length && i + valid < size; ++valid) {
        const unsigned char next = bytes[i + valid];
        const unsigned char lo = valid == 1 ? low : 0x80;
        const unsigned char hi = valid == 1 ? high : 0xBF;
        if (next < lo || next > hi) break;
        code = (code << 6) | (next & 0x3F);
      }
    }
    // One U+FFFD stands for the whole valid prefix, and the byte that broke the sequence is looked
    // at afresh: E2 82 41 gives one U+FFFD and then "A". A sequence cut off by the end of the
    // message lands here as well.
    if (length == 0 || valid < length) {
      flushPlain(i);
      out += "\xEF\xBF\xBD";
      i += valid;
      plainFrom = i;
      continue;
    }
    if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      flushPlain(i);
      appendHex4(out, code);
      i += length;
      plainFrom = i;
      continue;
    }
    i += length;
  }
  flushPlain(size);
}

}  // namespace marquelle::logformat
