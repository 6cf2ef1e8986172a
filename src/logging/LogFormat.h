#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What a log line and a log file's name are made of. Everything here writes ASCII digits through
// its own code (never strftime, printf or a stream), so the result does not depend on the locale
// and a report gathered later can always parse it back.
namespace marquelle::logformat {

using TimePoint = std::chrono::system_clock::time_point;

// "yyyy-MM-dd HH:mm:ss.SSSSSS+hhmm": local time, six fractional digits, numeric zone offset.
inline constexpr std::size_t kTimestampLength = 31;

// Writes the timestamp of `when` into `out` (exactly kTimestampLength bytes, no NUL).
// Thread-safe and cheap: each thread keeps the broken-down local time of the last second it
// formatted, so the C library's time-zone conversion runs at most once per second per thread.
void formatTimestamp(TimePoint when, char* out) noexcept;
std::string timestamp(TimePoint when);

// Call after changing TZ (and tzset()) in a running process: drops every thread's cached
// conversion so the next timestamp uses the new zone.
void timeZoneChanged() noexcept;

// Finds the first timestamp in `line` (the 51-character pattern
// \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{4} with ASCII digits) and parses it.
// nullopt when there is none or when its fields are out of range.
std::optional<TimePoint> findTimestamp(std::string_view line);
// Parses exactly one timestamp (the whole of `text`).
std::optional<TimePoint> parseTimestamp(std::string_view text);

// The local calendar day of `when` as "yyyy-MM-dd".
std::string dayString(TimePoint when);
// The local calendar day `days` days before the day of `when` (calendar arithmetic, so a
// daylight-saving change does not shift it).
std::string dayStringDaysBefore(TimePoint when, int days);

// "Last path component": "src/store/SQLiteDataStore.cpp" -> "SQLiteDataStore.cpp".
std::string_view lastPathComponent(std::string_view path) noexcept;
// The last path component without its extension: -> "SQLiteDataStore".
std::string_view fileStem(std::string_view path) noexcept;

// Reduces a compiler signature from std::source_location::function_name() to the function's
// qualified name without return type, parameters or this project's namespace:
//   "void marquelle::SQLiteDataStore::open(const std::filesystem::path&)" -> "SQLiteDataStore::open"
//   "marquelle::Foo::bar()::<lambda(int)>"                                 -> "Foo::bar"
//   "int marquelle::(anonymous namespace)::helper(int)"                    -> "helper"
// The result is a view into `signature` (no allocation).
std::string_view functionName(std::string_view signature) noexcept;

// Appends `message` to `out` with every control character (C0, DEL, C1, U+2028, U+2029) written
// as \n, \r, \t or \u{XXXX} and every invalid UTF-8 sequence replaced by U+FFFD, so a message can
// never start a new line in a log. A message without such bytes is appended as it is.
void appendEscaped(std::string& out, std::string_view message);

}  // namespace marquelle::logformat
