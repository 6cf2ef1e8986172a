/*
 * Converts validation results to a JSON file and back, and supplies the keys they are stored under
 * and the texts for a refused start. Loading is all or nothing: one entry that cannot be read
 * turns the whole state into an empty one. Saving writes the complete document to a temporary file
 * and then renames it over the old one, so a reader finds either the old or the new state. Keys go
 * through path_text in both directions, and times are kept as UTC text in whole seconds.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/AppLogger.h"
#include "maintenance/ValidationRecords.h"
#include "platform/AppPaths.h"
#include "platform/PathText.h"

namespace marquelle {

namespace {

// Gives the 20-character "Z" form that parseTimestamp accepts, so the epoch becomes
// "1970-01-01T00:00:00Z". Fractions of a second are lost.
std::string formatTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The internet date-time form: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM"
// offset. Fields out of range (a 30 February, an hour 24) are refused rather than rolled over.
std::chrono::system_clock::time_point parseTimestamp(const std::string& text) {
  const auto refuse = [&]() -> std::runtime_error {
    return std::runtime_error("\"validatedAt\" is not an ISO 8601 date-time: " + text);
  };
  // Reads exactly `digits` decimal digits at a fixed position. The length test comes first, so a
  // short text is refused instead of being read past its end; signs and blanks are refused too.
  const auto number = [&](std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') throw refuse();
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto expect = [&](std::size_t at, std::string_view allowed) {
    if (at >= text.size() || allowed.find(text[at]) == std::string_view::npos) throw refuse();
  };
  const int year = number(0, 4);
  expect(4, "-");
  const int month = number(5, 2);
  expect(7, "-");
  const int day = number(8, 2);
  expect(10, "Tt");
  const int hour = number(11, 2);
  expect(13, ":");
  const int minute = number(14, 2);
  expect(16, ":");
  const int second = number(17, 2);
  std::chrono::seconds offset{0};
  // The total length decides which zone form is allowed. A fraction such as
  // "2024-01-02T03:04:05.123Z" has 24 characters and is refused.
  if (text.size() == 20 && (text[19] == 'Z' || text[19] == 'z')) {
    // UTC
  } else if (text.size() == 25) {
    expect(19, "+-");
    const int offsetHours = number(20, 2);
    expect(22, ":");
    const int offsetMinutes = number(23, 2);
    if (offsetHours > 23 || offsetMinutes > 59) throw refuse();
    offset = std::chrono::hours(offsetHours) + std::chrono::minutes(offsetMinutes);
    if (text[19] == '-') offset = -offset;
  } else {
    throw refuse();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // This has to come before the sys_days conversion, which would turn 30 February into a day in
  // March. A leap second written as 60 is refused as well.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) throw refuse();
  // The text holds local time, which is UTC plus the offset, so the offset is subtracted:
  // 12:00:00+02:00 gives 10:00:00 UTC, and 12:00:00-05:00 gives 17:00:00 UTC.
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) - offset;
}

}  // namespace

// A disc folder "/m/Film" gets the key "/m/Film#bdmv". The unresolved form adds no suffix, because
// a disc's virtual path already ends in it.
std::string ValidationTarget::makeStateKey(const std::optional<std::string>& absolutePath, bool isDisc,
                                           const std::string& virtualPath) {
  if (!absolutePath) return "unresolved:" + virtualPath;
  return isDisc ? *absolutePath + "#bdmv" : *absolutePath;
}

std::string_view fixedText(LibraryValidatorErrorCode code) {
  switch (code) {
    case LibraryValidatorErrorCode::validationInProgress:
      return "A library validation is already in progress";
    case LibraryValidatorErrorCode::libraryScanInProgress:
      return "Cannot start validation while library scan is running";
    case LibraryValidatorErrorCode::cleanupInProgress:
      return "Cannot start validation while cleanup is in progress";
  }
  // Reached only for a value that is none of the enumerators above.
  return "Validation failed: ";
}

std::filesystem::path defaultValidationStateFile() {
  return AppPaths::applicationSupportDirectory() / "validation-state.json";
}

ValidationState loadValidationState(const std::filesystem::path& file) {
  std::error_code error;
  // With the error code passed in, a failing lookup counts as a missing file and gives an empty
  // state without a log line.
  if (!std::filesystem::exists(file, error)) return {};
  try {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::runtime_error("cannot open " + file.string());
    const auto document = nlohmann::json::parse(stream);
    if (!document.is_object()) throw std::runtime_error("the state is not a JSON object");
    ValidationState state;
    for (const auto& [key, value] : document.items()) {
      ValidationStateEntry entry;
      // at() throws for a missing member and get() for a wrong type. Both end in the catch below,
      // which drops the entries read so far.
      entry.success = value.at("success").get<bool>();
      entry.errorDescription = value.at("errorDescription").get<std::string>();
      entry.mediaTitle = value.at("mediaTitle").get<std::string>();
      entry.validatedAt = parseTimestamp(value.at("validatedAt").get<std::string>());
      // An absent path may also be written as null.
      if (const auto path = value.find("virtualPath"); path != value.end() && !path->is_null()) {
        entry.virtualPath = path->get<std::string>();
      }
      // If two JSON keys decode to the same path, emplace keeps the first.
      state.emplace(path_text::fromJsonText(key), std::move(entry));
    }
    return state;
  } catch (const std::exception& e) {
    AppLogger("LibraryValidator").error(fmt::format("Failed to load validation state, starting fresh: {}", e.what()));
    return {};
  }
}

void saveValidationState(const std::filesystem::path& file, const ValidationState& state) {
  std::filesystem::create_directories(file.parent_path());
  nlohmann::json document = nlohmann::json::object();  // std::map inside: members sorted
  for (const auto& [key, entry] : state) {
    nlohmann::json value = {{"success", entry.success},
                            {"errorDescription", entry.errorDescription},
                            {"mediaTitle", entry.mediaTitle},
                            {"validatedAt", formatTimestamp(entry.validatedAt)}};
    if (entry.virtualPath) value["virtualPath"] = *entry.virtualPath;
    document[path_text::toJsonText(key)] = std::move(value);
  }
  // Texts shown with a failure may hold bytes of a non-UTF-8 name: those are replaced.
  const std::string bytes = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  // The temporary file sits in the target's own folder, because rename() is atomic only within one
  // file system.
  std::string temporary = (file.parent_path() / ".validation-state.XXXXXX").string();
  const int descriptor = ::mkstemp(temporary.data());  // created 0600
  if (descriptor < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", temporary, std::strerror(errno)));
  bool written = true;
  std::size_t offset = 0;
  // write() may take fewer bytes than offered: if 4096 of 10000 are taken, the next call starts at
  // offset 4096. An interrupted call is repeated from the same offset.
  while (offset < bytes.size()) {
    const auto count = ::write(descriptor, bytes.data() + offset, bytes.size() - offset);
    if (count < 0) {
      if (errno == EINTR) continue;
      written = false;
      break;
    }
    offset += static_cast<std::size_t>(count);
  }
  // Kept before close() can change errno, so that a failed write() is reported with its own cause.
  const int savedErrno = errno;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  written = written && ::fsync(descriptor) == 0;
  ::close(descriptor);
  // After a failed write the rename is not tried, so the previous state file stays in place.
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    // Picked before unlink() runs, since that call may overwrite errno.
    const int cause = written ? errno : savedErrno;
    ::unlink(temporary.c_str());
    throw std::runtime_error(fmt::format("Cannot write {}: {}", file.string(), std::strerror(cause)));
  }
}

}  // namespace marquelle
