#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/ServerConfiguration.h"
#include "platform/UserDefaults.h"
#include "support/FreePort.h"
#include "support/TempHome.h"

extern char** environ;

namespace marquelle {
namespace {

using testing::freePort;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// The real application binary, run as a child with its output in a file. An entry "-NAME" of the
// extra environment removes NAME from the environment the child inherits.
class ServerProcess {
 public:
  ServerProcess(const fs::path& output, std::vector<std::string> extraEnvironment,
                std::vector<std::string> command = {MARQUELLE_SERVER_BINARY})
      : output_(output) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    for (std::string& entry : extraEnvironment) {
      if (!entry.empty() && entry.front() == '-') {
        const std::string prefix = entry.substr(1) + "=";
        std::erase_if(environment, [&](const std::string& kept) { return kept.rfind(prefix, 0) == 0; });
      } else {
        environment.push_back(std::move(entry));
      }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process has ended within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  std::string output() const {
    std::ifstream in(output_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Launches the server, a second copy of it, and ends it, on the display given; returns what the
// first one wrote.
std::string runLaunchCycle(testing::TempHome& home, std::vector<std::string> display) {
  const std::uint16_t port = freePort();
  home.defaults()->set(ServerConfiguration::kPortKey, port);
  home.defaults()->set("hasShownTutorial", true);

  ServerProcess server(home.root() / "first.out", display);
  bool listening = false;
  for (int i = 0; i < 600 && !listening; ++i) {
    if (server.waitForExit(50ms)) {
      ADD_FAILURE() << "the server ended: " << server.output();
      return server.output();
    }
    listening = accepts(port);
  }
  if (!listening) {
    ADD_FAILURE() << "the server does not listen: " << server.output();
    return server.output();
  }
  EXPECT_NE(server.output().find("notification = "), std::string::npos);

  // A second launch shows the running window and ends; the first keeps serving.
  ServerProcess second(home.root() / "second.out", display);
  const std::optional<int> secondStatus = second.waitForExit(20s);
  if (!secondStatus) {
    ADD_FAILURE() << "the second launch did not end";
    return server.output();
  }
  EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0) << second.output();
  EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();
  EXPECT_TRUE(accepts(port));

  // Quit: the process ends by itself, cleanly, and leaves no crash mark behind.
  server.terminate();
  const std::optional<int> status = server.waitForExit(20s);
  EXPECT_TRUE(status) << "the server did not quit";
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.output();
  }
  EXPECT_FALSE(fs::exists(home.cacheHome() / "Marquelle" / "CrashReports" / "running"));
  EXPECT_EQ(server.output().find("Sending crash report!"), std::string::npos);
  return server.output();
}

TEST(ApplicationProcessTest, QuittingDuringStartUpEndsCleanly) {
  // Quit while the first start-up still creates the server's TLS identity.
  testing::TempHome home;
  home.defaults()->set(ServerConfiguration::kPortKey, freePort());
  home.defaults()->set("hasShownTutorial", true);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ServerProcess server(home.root() / "early.out", {"QT_QPA_PLATFORM=offscreen"});
    for (int i = 0; i < 400 && server.output().find("notification = ") == std::string::npos; ++i) {
      ASSERT_FALSE(server.waitForExit(10ms)) << server.output();
    }
    server.terminate();
    const std::optional<int> status = server.waitForExit(20s);
    ASSERT_TRUE(status) << "the server did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << server.output();
    fs::remove_all(home.dataHome() / "Marquelle" / "keychain");  // the next attempt creates it again
  }
}

TEST(ApplicationProcessTest, StartsOnceServesAndQuitsOffScreen) {
  testing::TempHome home;
  const std::string output = runLaunchCycle(home, {"QT_QPA_PLATFORM=offscreen"});
  // A platform the user chose is kept, and nothing is said about it.
  EXPECT_EQ(output.find("runs off screen"), std::string::npos) << output;
}

TEST(ApplicationProcessTest, WithoutADisplayTheWindowRunsOffScreenAndTheServerServes) {
  const struct {
    const char* name;
    std::vector<std::string> environment;
    const char* reason;
  } cases[] = {
      {"no display at all", {"-QT_QPA_PLATFORM", "-DISPLAY", "-WAYLAND_DISPLAY"}, "no display is set"},
      {"a display nobody serves", {"-QT_QPA_PLATFORM", "DISPLAY=:987", "-WAYLAND_DISPLAY"},
       "the display :987 does not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const std::string output = runLaunchCycle(home, c.environment);
    EXPECT_NE(output.find(std::string("The window runs off screen: ") + c.reason), std::string::npos) << output;
    EXPECT_EQ(output.find("could not connect to display"), std::string::npos) << output;
  }
}

TEST(ApplicationProcessTest, StartsOnceServesAndQuitsUnderXvfb) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  testing::TempHome home;
  // A display number no other X server holds.
  int displayNumber = 100 + static_cast<int>(::getpid() % 800);
  while (fs::exists("/tmp/.X" + std::to_string(displayNumber) + "-lock") ||
         fs::exists("/tmp/.X11-unix/X" + std::to_string(displayNumber))) {
    ++displayNumber;
  }
  const std::string display = ":" + std::to_string(displayNumber);
  ServerProcess xvfb(home.root() / "xvfb.out", {},
                     {"/usr/bin/Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
  const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(displayNumber);
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
    ASSERT_FALSE(xvfb.waitForExit(50ms)) << xvfb.output();
  }
  ASSERT_TRUE(fs::exists(socket)) << xvfb.output();
  // No platform chosen: the display answers, so the window goes to it.
  const std::string output = runLaunchCycle(home, {"DISPLAY=" + display, "-QT_QPA_PLATFORM", "-WAYLAND_DISPLAY"});
  EXPECT_EQ(output.find("runs off screen"), std::string::npos) << output;
  xvfb.terminate();
  xvfb.waitForExit(5s);
}

}  // namespace
}  // namespace marquelle
