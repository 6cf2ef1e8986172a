/*
 * Checks the text helpers behind the log lines: forming stamps and day strings, parsing stamps
 * back, shortening compiler signatures to function names and escaping message text. Stamps and day
 * strings depend on the process's time zone, so the tests that form them hold a ScopedTimeZone
 * first; parsing needs none, since a stamp carries its own offset. Formatting keeps a cache per
 * thread, which is why tests repeat a call, cross a clock change and run on several threads.
 */
#include <source_location>
#include <thread>

#include <gtest/gtest.h>

#include "logging/LogFormat.h"
#include "platform/Text.h"
#include "LogTestSupport.h"

namespace marquelle {
namespace {

using testing::ScopedTimeZone;
using testing::utc;
using namespace std::string_literals;

// Takes the signature inside real functions, because the text of function_name() depends on the
// compiler. A lambda reports its own call operator, which functionName has to cut back to the
// enclosing method.
struct Probe {
  std::string_view method() { return logformat::functionName(std::source_location::current().function_name()); }
  std::string_view inLambda() {
    return [] { return logformat::functionName(std::source_location::current().function_name()); }();
  }
};

TEST(LogFormat, TimestampIsLocalTimeWithMicrosecondsAndNumericOffset) {
  struct Case {
    const char* zone;
    std::chrono::system_clock::time_point when;
    const char* expected;
  };
  // The cases cover a date that moves with the zone (23:30 UTC on 15 January is 00:30 on the 16th
  // in Berlin), winter and summer offsets, half-hour offsets of both signs, a leap day and padding
  // (7 microseconds become 000007).
  const Case cases[] = {
      {"UTC", utc(2025, 3, 10, 14, 2, 3, 123456), "2025-03-10 14:02:03.123456+0000"},
      {"UTC", utc(2025, 3, 10, 0, 0, 0, 7), "2025-03-10 00:00:00.000007+0000"},
      {"Europe/Berlin", utc(2025, 1, 15, 23, 30, 0, 999999), "2025-01-16 00:30:00.999999+0100"},
      {"Europe/Berlin", utc(2025, 7, 1, 8, 0, 0), "2025-07-01 10:00:00.000000+0200"},
      {"America/St_Johns", utc(2025, 1, 15, 12, 0, 0), "2025-01-15 08:30:00.000000-0330"},
      {"Asia/Kolkata", utc(2024, 2, 29, 18, 29, 59, 500000), "2024-02-29 23:59:59.500000+0530"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(logformat::timestamp(c.when), c.expected) << c.zone;
    // A second call in the same second comes from the per-thread cache and must agree.
    EXPECT_EQ(logformat::timestamp(c.when), c.expected) << c.zone;
  }
}

TEST(LogFormat, TimestampFollowsDaylightSavingChangeWithinTheCache) {
  ScopedTimeZone zone("Europe/Berlin");
  // 2025-03-30 01:00:00 UTC: clocks go from 02:00 CET to 03:00 CEST.
  EXPECT_EQ(logformat::timestamp(utc(2025, 3, 30, 0, 59, 59, 999999)), "2025-03-30 01:59:59.999999+0100");
  // Just one microsecond after the call above, yet the hour jumps from 01 to 03 and the offset
  // changes. A cache that carried the old offset into the next second would fail here.
  EXPECT_EQ(logformat::timestamp(utc(2025, 3, 30, 1, 0, 0, 0)), "2025-03-30 03:00:00.000000+0200");
}

TEST(LogFormat, TimestampIsConsistentAcrossThreads) {
  ScopedTimeZone zone("Europe/Berlin");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      // 2,000 steps of 1,777 microseconds span about 3.55 s, so a thread crosses three second
      // boundaries and stays within one second for some 560 calls in between.
      for (int i = 0; i < 2000; ++i) {
        // Every thread walks across second boundaries at its own pace.
        const auto when = utc(2025, 6, 1, 12, 0, 0) + std::chrono::microseconds(i * 1777 + t * 3);
        const auto text = logformat::timestamp(when);
        const auto back = logformat::parseTimestamp(text);
        // A stamp holds whole microseconds, while system_clock may be finer, so the original is
        // cut to the same precision before the two are compared.
        if (!back || *back != std::chrono::time_point_cast<std::chrono::microseconds>(when)) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(LogFormat, ParsesTimestampsBackToTheSameInstant) {
  EXPECT_EQ(logformat::parseTimestamp("2025-03-10 14:02:03.123456+0000"), utc(2025, 3, 10, 14, 2, 3, 123456));
  EXPECT_EQ(logformat::parseTimestamp("2025-03-10 15:02:03.123456+0100"), utc(2025, 3, 10, 14, 2, 3, 123456));
  EXPECT_EQ(logformat::parseTimestamp("2025-01-15 08:30:00.000000-0330"), utc(2025, 1, 15, 12, 0, 0));
  // All but the last have the full 31 characters, so length alone cannot reject them: two
  // impossible dates, two impossible times, a shifted sign and two wrong separators. The last has
  // a trailing space, so the whole text must match.
  for (const char* bad : {"2025-02-30 10:00:00.000000+0000", "2025-13-01 10:00:00.000000+0000",
                          "2025-03-10 24:00:00.000000+0000", "2025-03-10 10:60:00.000000+0000",
                          "2025-03-10 10:00:00.00000+00000", "2025-03-10T10:00:00.000000+0000",
                          "2025-03-10 10:00:00.000000Z0000", "2025-03-10 10:00:00.000000+0000 "}) {
    EXPECT_FALSE(logformat::parseTimestamp(bad).has_value()) << bad;
  }
}

TEST(LogFormat, FindsTheFirstTimestampInALine) {
  const std::string line =
      "[INFO] [Store] 2025-03-10 14:02:03.123456+0000 [Store.cpp:9] open → at 2024-01-01 00:00:00.000000+0000";
  EXPECT_EQ(logformat::findTimestamp(line), utc(2025, 3, 10, 14, 2, 3, 123456));
  EXPECT_FALSE(logformat::findTimestamp("no time here").has_value());
  EXPECT_FALSE(logformat::findTimestamp("").has_value());
  // Digits of another script are not the ASCII digits of the pattern.
  EXPECT_FALSE(logformat::findTimestamp("[INFO] [X] \u0662\u0660\u0662\u0665-03-10 14:02:03.123456+0000 [a:1] f → m")
                   .has_value());
  // The first match decides, even when it does not parse.
  EXPECT_FALSE(logformat::findTimestamp("2025-02-30 10:00:00.000000+0000 then 2025-03-01 10:00:00.000000+0000")
                   .has_value());
}

TEST(LogFormat, DayStringsUseTheLocalCalendar) {
  {
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(logformat::dayString(utc(2025, 3, 10, 23, 59, 59)), "2025-03-10");
    EXPECT_EQ(logformat::dayStringDaysBefore(utc(2025, 3, 10, 12), 2), "2025-03-08");
    EXPECT_EQ(logformat::dayStringDaysBefore(utc(2025, 3, 1, 0), 2), "2025-02-27");
    EXPECT_EQ(logformat::dayStringDaysBefore(utc(2024, 3, 1, 0), 2), "2024-02-28");
    EXPECT_EQ(logformat::dayStringDaysBefore(utc(2025, 1, 1, 0), 2), "2024-12-30");
  }
  {
    ScopedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(logformat::dayString(utc(2025, 3, 10, 23, 30)), "2025-03-11");
    // Across the spring change the calendar subtraction still lands on the right day.
    EXPECT_EQ(logformat::dayStringDaysBefore(utc(2025, 3, 31, 22, 30), 2), "2025-03-30");
  }
}

TEST(LogFormat, ReducesCompilerSignaturesToFunctionNames) {
  // Return type, parameters, the leading marquelle:: and anonymous namespaces go; classes and
  // inner namespaces stay, as in text::helper. The hard cases have spaces, parentheses or angle
  // brackets that do not end the name, such as operator<, operator() and template return types.
  const std::pair<const char*, const char*> cases[] = {
      {"void marquelle::SQLiteDataStore::open(const std::filesystem::__cxx11::path&)", "SQLiteDataStore::open"},
      {"marquelle::SQLiteDataStore::SQLiteDataStore(std::string)", "SQLiteDataStore::SQLiteDataStore"},
      {"std::optional<std::pair<int, int> > marquelle::Store::find(int) const", "Store::find"},
      {"static const char* marquelle::Text::name()", "Text::name"},
      {"marquelle::Server::start()::<lambda(int)>", "Server::start"},
      {"int marquelle::{anonymous}::helper(int)", "helper"},
      {"int marquelle::(anonymous namespace)::helper(int)", "helper"},
      {"void marquelle::(anonymous namespace)::Walker::walk()::<lambda()>", "Walker::walk"},
      {"void marquelle::Cache<T>::put(const T&) [with T = int]", "Cache<T>::put"},
      {"bool marquelle::Version::operator<(const marquelle::Version&) const", "Version::operator<"},
      {"void marquelle::Task::operator()()", "Task::operator()"},
      {"marquelle::Handle::operator bool() const", "Handle::operator bool"},
      {"boost::asio::awaitable<void> marquelle::Session::run()", "Session::run"},
      {"int main(int, char**)", "main"},
      {"void plainFunction()", "plainFunction"},
      {"void marquelle::text::helper()", "text::helper"},
  };
  for (const auto& [signature, expected] : cases) {
    EXPECT_EQ(logformat::functionName(signature), expected) << signature;
  }
  // What this compiler really reports.
  Probe probe;
  EXPECT_EQ(probe.method(), "Probe::method");
  EXPECT_EQ(probe.inLambda(), "Probe::inLambda");
}

TEST(LogFormat, EscapesControlCharactersAndInvalidUtf8) {
  // Invalid UTF-8 becomes U+FFFD, but not always one for each byte. The sequence E2 80, cut short,
  // gives one; the overlong C0 AF gives two and the surrogate ED A0 80 three. The case with a NUL
  // needs the s suffix, since a plain literal would end there.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"esc\x1b[31mred", "esc\\u{001B}[31mred"},
      {"nul\0end"s, "nul\\u{0000}end"},
      {"del\x7f", "del\\u{007F}"},
      {"c1\xc2\x85next", "c1\\u{0085}next"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xac", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xac"},
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},
      {"cut\xe2\x80", "cut\xef\xbf\xbd"},
      {"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [input, expected] : cases) {
    // Text already in the string must survive, as appendEscaped adds to a line being built.
    std::string out = "> ";
    logformat::appendEscaped(out, input);
    EXPECT_EQ(out, "> " + expected) << input;
    // The logger's allocation-free escape writes what the shared text helper writes.
    EXPECT_EQ(out, "> " + text::escapeControlCharacters(input)) << input;
  }
}

}  // namespace
}  // namespace marquelle
