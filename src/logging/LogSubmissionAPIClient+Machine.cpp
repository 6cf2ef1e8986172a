/*
 * Finds out what a log submission says about the machine: a lasting id, its name, hardware model,
 * app version and operating system. The id is kept in the key store, while the others are read
 * afresh from system files or calls. Each lookup falls back step by step, ending in a fixed text
 * or, for the model, in no value, so a missing file does not stop a submission.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "logging/LogSubmissionAPIClient.h"
#include "platform/KeychainStore.h"
#include "platform/Random.h"
#include "platform/Text.h"

#ifndef MARQUELLE_APP_VERSION
// Used when the build does not define the version.
#define MARQUELLE_APP_VERSION "unknown"
#endif

namespace marquelle {
namespace {

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  char buffer[4096];
  // The last read usually comes up short and fails, yet gcount still tells how much arrived. A
  // 5000-byte file gives 4096 bytes, then 904, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Tested after appending whole blocks, so the content can reach 69632 bytes but not more.
    if (content.size() > 64 * 1024) break;  // these are one-line files
  }
  return content;
}

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value;
}

// The value of KEY=value in an os-release style file, with shell quoting removed.
std::optional<std::string> shellVariable(const std::string& content, std::string_view key) {
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line = trimmed(std::string_view(content).substr(start, end - start));
    // Moves on before the tests below, so `continue` cannot repeat a line. Without a final line
    // feed this passes the end and stops the loop.
    start = end + 1;
    // The character right after the key must be '=', so "VERSION" does not match a "VERSION_ID="
    // line. The length test keeps that index inside the line.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // Quotes are removed as a matching pair; the length test keeps a lone quote from counting as
    // both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the character after it taken literally, so \" becomes a plain
      // quote. One at the very end stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    // An empty value does not end the search; a later line with the same key can still supply one.
    if (!out.empty()) return text::sanitizeUtf8(out);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LogSubmissionAPIClient::readKeychainString(std::string_view service,
                                                                      std::string_view account) const {
  try {
    const auto value = options_.keychain ? options_.keychain->password(service, account)
                                         : KeychainStore().password(service, account);
    // A stored value that is not valid UTF-8 counts as absent, so machineUUID() then makes a new
    // id.
    if (value && text::isValidUtf8(*value)) return value;
  } catch (const std::exception&) {
    // An unreadable item counts as absent.
  }
  return std::nullopt;
}

void LogSubmissionAPIClient::saveKeychainString(std::string_view service, std::string_view account,
                                                std::string_view value) const {
  // The key store replaces an existing item atomically, which is the delete-then-add of old.
  if (options_.keychain) {
    options_.keychain->setPassword(service, account, value);
  } else {
    KeychainStore().setPassword(service, account, value);
  }
}

// Returns the stored id, or makes one and stores it for later calls. If storing fails the caller
// still gets an id, but the next call that finds none stored makes a different one.
std::string LogSubmissionAPIClient::machineUUID() const {
  if (auto existing = readKeychainString(kKeychainService, kMachineAccount)) {
    return *existing;
  }
  std::string fresh = makeUuidString();
  try {
    saveKeychainString(kKeychainService, kMachineAccount, fresh);
  } catch (const std::exception& error) {
    std::printf("Failed to save machine UUID to Keychain: %s\n", error.what());
    std::fflush(stdout);
  }
  return fresh;
}

std::optional<std::string> LogSubmissionAPIClient::readHardwareModel(
    const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    const auto content = readSmallFile(candidate);
    if (!content) continue;
    std::string_view value = *content;
    // Device tree strings end in a NUL byte, which must not become part of the model name.
    if (const auto nul = value.find('\0'); nul != std::string_view::npos) value = value.substr(0, nul);
    value = trimmed(value);
    // A file that is blank after trimming counts as missing, so the next candidate is tried.
    if (!value.empty()) return text::sanitizeUtf8(value);
  }
  return std::nullopt;
}

std::optional<std::string> LogSubmissionAPIClient::hardwareModel() {
  // The device tree entry exists mainly on ARM boards, the DMI entry on PCs.
  return readHardwareModel({"/sys/firmware/devicetree/base/model", "/sys/class/dmi/id/product_name"});
}

std::string LogSubmissionAPIClient::appVersion() {
  const std::string_view version = MARQUELLE_APP_VERSION;
  // The macro can also be defined as an empty string.
  return version.empty() ? "unknown" : std::string(version);
}

std::string LogSubmissionAPIClient::machineName() {
  if (const auto info = readSmallFile("/etc/machine-info")) {
    if (auto pretty = shellVariable(*info, "PRETTY_HOSTNAME")) return *pretty;
  }
  char host[256] = {};
  // One byte less than the array is offered, so the zeroed last byte ends the name even if it was
  // cut short.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    return text::sanitizeUtf8(host);
  }
  return "Unknown";
}

std::string LogSubmissionAPIClient::operatingSystemVersion(const std::filesystem::path& osRelease) {
  if (const auto content = readSmallFile(osRelease)) {
    if (auto pretty = shellVariable(*content, "PRETTY_NAME")) return *pretty;
    // Without a PRETTY_NAME the text is put together: NAME "Foo" and VERSION "12" give "Foo 12".
    if (auto name = shellVariable(*content, "NAME")) {
      if (auto version = shellVariable(*content, "VERSION")) return *name + " " + *version;
      return *name;
    }
  }
  // Without a usable release file the kernel describes the system, by its name and release.
  utsname system{};
  if (::uname(&system) == 0) {
    return text::sanitizeUtf8(std::string(system.sysname) + " " + system.release);
  }
  return "Linux";
}

}  // namespace marquelle
