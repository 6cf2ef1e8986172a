#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marquelle::testing {

// A real server binary run as a child of this process, its standard output and error in a file.
// It inherits this process's environment (a TempHome's folders among it); an entry "-NAME" of the
// extra environment removes NAME, any other entry is added. Killed when destroyed if still running.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& binary, const std::filesystem::path& output,
                std::vector<std::string> extraEnvironment = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until `port` on 127.0.0.1 accepts connections; false when the process ends first or
  // `timeout` passes.
  bool waitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout);
  // The exit status once the process has ended within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  void terminate();
  std::string output() const;

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace marquelle::testing
