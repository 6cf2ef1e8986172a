/*
 * Starts a server program as a child process and lets a test wait for its port, ask it to stop and
 * read what it printed. The constructor prepares environment and output file, then forks. Both
 * waiting methods poll, and waitForExit is where a normal end is noticed: it stores the status
 * once, and terminate and the destructor consult that record before they signal the process.
 */
#include "support/ServerProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace marquelle::testing {
namespace {

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect is proof enough; the server sees a connection that closes without sending
  // anything.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& binary, const std::filesystem::path& output,
                             std::vector<std::string> extraEnvironment)
    : output_(output) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (std::string& entry : extraEnvironment) {
    if (!entry.empty() && entry.front() == '-') {
      // The "=" makes the whole name match: "-HOME" drops "HOME=..." but keeps "HOMEPAGE=...".
      // Entries apply in order, so "-NAME" followed by "NAME=x" replaces an inherited value.
      const std::string prefix = entry.substr(1) + "=";
      std::erase_if(environment, [&](const std::string& kept) { return kept.rfind(prefix, 0) == 0; });
    } else {
      environment.push_back(std::move(entry));
    }
  }
  // These pointers lead into the strings of `environment`, which must not change from here on.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = binary.string();
  char* argv[] = {path.data(), nullptr};
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  // Everything that allocates was done before the fork. If execve returns, the start failed and
  // the child ends with 127.
  if (pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(fd);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServerProcess::waitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked first, so a server that has died is reported at once and not after the whole
    // timeout.
    if (waitForExit(std::chrono::milliseconds(0))) return false;
    if (accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The body runs once even with a timeout of 0. The result is waitpid's raw status, so an exit
  // with 127 reads as 32512 until WEXITSTATUS is applied.
  do {
    int status = 0;
    if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    if (exited_) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void ServerProcess::terminate() {
  if (!exited_) ::kill(pid_, SIGTERM);
}

std::string ServerProcess::output() const {
  std::ifstream in(output_);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace marquelle::testing
