#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marquelle {

// The system host name (gethostname), trimmed; empty when the system gives none.
std::string systemHostName();

// The host name clients can resolve on the local network: the system host name trimmed; none when
// empty or containing a space; as it is when it contains "."; otherwise with ".local" appended.
std::optional<std::string> localNetworkHostName();
// The same rule for a given system host name.
std::optional<std::string> localNetworkHostName(std::string_view systemName);
// The user-visible computer name: the pretty host name when set, else the host name, else
// "Marquelle Server".
std::string computerName();
// The same rule over a given machine-info file (systemd's, with PRETTY_HOSTNAME) and host name.
std::string computerName(const std::filesystem::path& machineInfo, std::string_view systemName);

}  // namespace marquelle
