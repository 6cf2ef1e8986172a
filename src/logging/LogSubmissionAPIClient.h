#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/AppLogger.h"

namespace marquelle {

class KeychainStore;
class UserDefaults;

// Uploads a compressed log report to the log-submission service with a description of the machine
// and what the user typed, and returns the reference identifier the service assigns:
//
//   POST <base URL>/submit-logs?machineId=..&machineName=..&machineModel=..&appVersion=..
//        &macOSVersion=..&userName=..&userEmail=..&userContext=..
//   Content-Type: application/gzip            body: the file, streamed
//   -> 2xx {"referenceId": "..."}
//
// The base URL is the user-defaults setting kBaseUrlKey (empty by default); while none is set,
// submitLogs fails at once with a clear message and sends nothing. The upload has an idle
// time-out (no progress for idleTimeout) rather than a total one, so a large report on a slow
// link is not cut off.
//
// The machine identifier is a UUID kept in the key store (service "com.ostrel.Marquelle", account
// "machineUUID"), created on first use and never changed.
//
// Concurrency: holds no mutable state; every member is safe from any thread. submitLogs blocks its
// caller for the whole upload (libcurl), so it must run on a worker thread, never an I/O thread.
class LogSubmissionAPIClient {
 public:
  static constexpr const char* kBaseUrlKey = "com.ostrel.Marquelle.logSubmissionBaseURL";
  static constexpr const char* kKeychainService = "com.ostrel.Marquelle";
  static constexpr const char* kMachineAccount = "machineUUID";
  static constexpr const char* kTooLargeText = "This log file is too large. Please select a shorter timeframe.";

  struct Options {
    // The settings store; UserDefaults::standard() (at each use) when empty.
    std::function<std::shared_ptr<UserDefaults>()> defaults;
    // The key store; the standard one when null.
    std::shared_ptr<KeychainStore> keychain;
    // The upload fails when no byte moved for this long (and a connection takes at most as long).
    std::chrono::seconds idleTimeout{60};
  };

  LogSubmissionAPIClient();
  explicit LogSubmissionAPIClient(Options options);

  // Returns the service's reference identifier. Throws LogReportError:
  //   ("LogSubmissionAPI", -1, "Failed to build request URL")   the base URL is not an http(s) URL
  //   ("LogSubmissionAPI", -1, <no service configured text>)    no base URL is set
  //   ("LogSubmissionAPI", -1, "Non-HTTP response")
  //   ("LogSubmissionAPI", 413, kTooLargeText)
  //   ("LogSubmissionAPI", <status>, <response body>)            any other status outside 2xx
  //   ("HTTPTransport", <curl code>, <curl's message>)           the transfer failed
  //   ("JSONDecoder", 4864 or 4865, <text>)                      the answer is not the expected JSON
  // and std::filesystem::filesystem_error when the file cannot be read.
  std::string submitLogs(const std::filesystem::path& compressedFileAt, std::string_view userName,
                         std::string_view userEmail, std::string_view userContext) const;

  // Whether a service is set (its address may still be unusable: submitLogs says so).
  bool isConfigured() const;

  // The request URL for the configured base, or nullopt when none is set. Throws the
  // "Failed to build request URL" error for a base that is not an http(s) URL.
  std::optional<std::string> requestUrl(std::string_view userName, std::string_view userEmail,
                                        std::string_view userContext) const;

  // The machine identifier, created and stored when absent (or not UTF-8). When storing fails
  // the reason goes to standard output and the new identifier is still returned.
  std::string machineUUID() const;
  std::optional<std::string> readKeychainString(std::string_view service, std::string_view account) const;
  // Throws std::filesystem::filesystem_error when the key store cannot be written.
  void saveKeychainString(std::string_view service, std::string_view account, std::string_view value) const;

  // The hardware model: the device tree's model (boards) or the DMI product name (PCs).
  static std::optional<std::string> hardwareModel();
  // The first readable, non-empty candidate, cut at its first NUL and trimmed of trailing white
  // space; invalid UTF-8 replaced.
  static std::optional<std::string> readHardwareModel(const std::vector<std::filesystem::path>& candidates);
  static std::string appVersion();
  // The machine's pretty host name (/etc/machine-info), else its host name, else "Unknown".
  static std::string machineName();
  // PRETTY_NAME of os-release, else NAME and VERSION, else the kernel's name and release.
  static std::string operatingSystemVersion(const std::filesystem::path& osRelease = "/etc/os-release");

 private:
  std::shared_ptr<UserDefaults> defaults() const;

  AppLogger logger_{"LogSubmissionAPIClient"};
  Options options_;
};

}  // namespace marquelle
