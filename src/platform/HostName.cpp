/*
 * Derives the names this machine goes by from gethostname and the machine-info file. The overloads
 * without arguments fetch the system's values and pass them to the overloads that hold the rules,
 * so the rules can run on given values too.
 */
#include "platform/HostName.h"

#include <unistd.h>

#include <fstream>

namespace marquelle {

namespace {

std::string rawSystemHostName() {
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even when a
  // long name is cut off.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return {};
  }
  return name;
}

std::string trimmed(std::string_view value) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

std::string systemHostName() { return trimmed(rawSystemHostName()); }

std::optional<std::string> localNetworkHostName() { return localNetworkHostName(rawSystemHostName()); }

std::optional<std::string> localNetworkHostName(std::string_view systemName) {
  const std::string name = trimmed(systemName);
  if (name.empty() || name.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  if (name.find('.') != std::string::npos) {
    return name;
  }
  return name + ".local";
}

std::string computerName() {
  // systemd keeps the user-chosen name as PRETTY_HOSTNAME in /etc/machine-info.
  return computerName("/etc/machine-info", rawSystemHostName());
}

std::string computerName(const std::filesystem::path& machineInfoPath, std::string_view systemName) {
  std::ifstream machineInfo(machineInfoPath);
  std::string line;
  while (std::getline(machineInfo, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) {
      // 16 is the length of "PRETTY_HOSTNAME=".
      std::string value = trimmed(line.substr(16));
      // Strips one matching pair of quotes, so "Living Room" in quotes loses them; the size check
      // keeps a lone quote from counting as both ends. An empty value lets the search go on to
      // later lines.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) {
        return value;
      }
    }
  }
  const std::string host = trimmed(systemName);
  return host.empty() ? std::string("Marquelle Server") : host;
}

}  // namespace marquelle
