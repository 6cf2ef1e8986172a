#include <csignal>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSslSocket>

#include "QtTestSupport.h"
#include "WebSocketTestClient.h"
#include "config/ServerConfiguration.h"
#include "platform/UserDefaults.h"
#include "support/FreePort.h"
#include "support/HangCap.h"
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
  // `softDescriptorLimit`: the child starts with that soft limit of open files (the hard one kept).
  ServerProcess(const fs::path& output, std::vector<std::string> extraEnvironment,
                std::vector<std::string> command = {MARQUELLE_SERVER_BINARY}, std::optional<fs::path> input = {},
                std::optional<rlim_t> softDescriptorLimit = {}, std::optional<uid_t> user = {})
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
      if (softDescriptorLimit) {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *softDescriptorLimit;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (input) {
        const int in = ::open(input->c_str(), O_RDONLY);
        ::dup2(in, 0);
      }
      if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                   ::setresuid(*user, *user, *user) != 0)) {
        ::_exit(126);
      }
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

  // The exit status once the process has ended within `timeout` (at once when it has already).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      int status = 0;
      if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
      }
      if (exited_) return status_;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
  // Waits until `port` on 127.0.0.1 accepts connections; false when the process ends first or
  // `timeout` passes.
  bool waitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitForExit(50ms)) return false;
      if (accepts(port)) return true;
    }
    return false;
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  pid_t pid() const { return pid_; }
  std::string output() const {
    std::ifstream in(output_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// What the server prints once it handles termination signals, before anything else it says.
constexpr const char* kStartingLine = "is starting (Ctrl-C quits it).";

// Launches the server, a second copy of it, and ends it, on the display given; returns what the
// first one wrote.
std::string runLaunchCycle(testing::TempHome& home, std::vector<std::string> display) {
  const std::uint16_t port = freePort();
  home.defaults()->set(ServerConfiguration::kPortKey, port);
  home.defaults()->set("hasShownTutorial", true);

  ServerProcess server(home.root() / "first.out", display);
  if (!server.waitUntilListening(port, testing::kHangCap)) {
    ADD_FAILURE() << (server.waitForExit(0ms) ? "the server ended: " : "the server does not listen: ")
                  << server.output();
    return server.output();
  }
  // The first line says, in words a user reads, what is starting.
  const std::string launched = server.output();
  EXPECT_EQ(launched.find("notification = "), std::string::npos) << launched;
  EXPECT_NE(launched.find(kStartingLine), std::string::npos) << launched;

  // A second launch shows the running window and ends; the first keeps serving.
  ServerProcess second(home.root() / "second.out", display);
  const std::optional<int> secondStatus = second.waitForExit(testing::kHangCap);
  if (!secondStatus) {
    ADD_FAILURE() << "the second launch did not end";
    return server.output();
  }
  EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0) << second.output();
  EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();
  EXPECT_TRUE(accepts(port));

  // Quit: the process ends by itself, cleanly, and leaves no crash mark behind.
  server.terminate();
  const std::optional<int> status = server.waitForExit(testing::kHangCap);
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
    for (int i = 0; i < 400 && server.output().find(kStartingLine) == std::string::npos; ++i) {
      ASSERT_FALSE(server.waitForExit(10ms)) << server.output();
    }
    server.terminate();
    const std::optional<int> status = server.waitForExit(testing::kHangCap);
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
  // Off screen there is no window to show, whoever chose the platform: the later launch is told so.
  std::ifstream in(home.root() / "second.out");
  const std::string second((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(second.find("showing its window"), std::string::npos) << second;
  EXPECT_NE(second.find("so it has no window to show"), std::string::npos) << second;
  EXPECT_NE(second.find("its window platform is \"offscreen\""), std::string::npos) << second;
}

// A home for a server on `port` that has shown its tutorial and logs to its day log, with a shared
// temporary folder (everyone's, sticky, as /tmp) in it, returned for the server's TMPDIR.
fs::path sharedTmpHome(testing::TempHome& home, std::uint16_t port) {
  home.defaults()->set(ServerConfiguration::kPortKey, port);
  home.defaults()->set("hasShownTutorial", true);
  home.defaults()->set("fileLoggingEnabled", true);
  home.defaults()->set("fileLoggingEnabledAt",
                       std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                           978307200.0);
  const fs::path shared = home.root() / "shared-tmp";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  return shared;
}

// Everything the home's day logs hold, one file after the other.
std::string dayLogs(const testing::TempHome& home) {
  std::string logged;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home.cacheHome() / "Marquelle" / "Logs", error)) {
    std::ifstream in(entry.path());
    logged += std::string((std::istreambuf_iterator<char>(in)), {});
  }
  return logged;
}

// Without a private runtime folder, in a shared temporary folder where another user made the
// single-instance folder's name first: the folder stays refused (nothing reaches the squatter),
// the server says so in its output and its day log with what to do, and a second launch that
// cannot reach the first says so and ends instead of starting a second server.
TEST(ApplicationProcessTest, ASquattedInstanceFolderIsReportedAndASecondLaunchStartsNoSecondServer) {
  if (::getuid() != 0) GTEST_SKIP() << "only root can make a folder of another user";
  constexpr uid_t kOtherUser = 4242;
  const struct {
    const char* name;
    std::function<void(const fs::path& folder)> squat;
  } cases[] = {
      {"a folder open to all",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
         ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"a link",
       [](const fs::path& folder) {
         fs::create_directory_symlink(folder.parent_path() / "elsewhere", folder);
         ASSERT_EQ(::lchown(folder.c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"a socket",
       [](const fs::path& folder) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", folder.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
         ASSERT_EQ(::lchown(folder.c_str(), kOtherUser, kOtherUser), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const std::uint16_t port = freePort();
    const fs::path shared = sharedTmpHome(home, port);
    const fs::path folder = shared / ("marquelle-server-" + std::to_string(::getuid()));
    c.squat(folder);
    const std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "-XDG_RUNTIME_DIR", "-TMPDIR",
                                                  "TMPDIR=" + shared.string()};

    ServerProcess server(home.root() / "first.out", environment);
    ASSERT_TRUE(server.waitUntilListening(port, testing::kHangCap)) << server.output();
    const std::string said = "Other launches cannot reach this server: ";
    const std::string advice = "Set XDG_RUNTIME_DIR to a folder only you can enter, or remove " + folder.string();
    testing::eventually([&] { return server.output().find(said) != std::string::npos; });
    EXPECT_NE(server.output().find(said), std::string::npos) << server.output();
    EXPECT_NE(server.output().find(advice), std::string::npos) << server.output();

    // A second launch of the same user cannot reach the first: it says so and ends.
    ServerProcess second(home.root() / "second.out", environment);
    const std::optional<int> secondStatus = second.waitForExit(testing::kHangCap);
    ASSERT_TRUE(secondStatus) << "the second launch did not end: " << second.output();
    EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 1) << second.output();
    EXPECT_NE(second.output().find("Marquelle Server is already running, but this launch cannot reach it: "),
              std::string::npos)
        << second.output();
    EXPECT_NE(second.output().find(advice), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("cannot listen yet"), std::string::npos) << second.output();
    EXPECT_TRUE(accepts(port));

    // The refusal holds: nothing was made in or through the squatted name.
    EXPECT_FALSE(fs::exists(shared / "elsewhere"));
    if (fs::is_directory(fs::symlink_status(folder))) {
      EXPECT_TRUE(fs::is_empty(folder));
    }

    server.terminate();
    const std::optional<int> status = server.waitForExit(testing::kHangCap);
    EXPECT_TRUE(status) << "the server did not quit";
    // The day log has it too.
    const std::string logged = dayLogs(home);
    EXPECT_NE(logged.find(said), std::string::npos) << logged;
    EXPECT_NE(logged.find(advice), std::string::npos);
    fs::remove_all(folder);
  }
}

// With the single-instance folder squatted, the instance lock is what tells a later launch that a
// server runs. Whatever happens to the lock's file (removed or made unreadable while the server
// runs, or a link in its place from the start), a later launch that cannot reach the server does
// not start a second one, and a server that could not take its lock says so in its output and its
// day log. Played by a user who is not root, for whom a file's mode counts.
TEST(ApplicationProcessTest, WhateverBecomesOfTheInstanceLockASecondLaunchStartsNoSecondServer) {
  if (::getuid() != 0) GTEST_SKIP() << "only root can play the two users";
  constexpr uid_t kUser = 4243;
  constexpr uid_t kOtherUser = 4242;
  const struct {
    const char* name;
    std::function<void(const fs::path& lock)> beforeStart;
    std::function<void(const fs::path& lock)> whileRunning;
    bool serverHoldsItsLock;
  } cases[] = {
      {"the lock's file removed", {}, [](const fs::path& lock) { ASSERT_TRUE(fs::remove(lock)); }, true},
      {"the lock's file made unreadable", {},
       [](const fs::path& lock) { fs::permissions(lock, fs::perms::none, fs::perm_options::replace); }, true},
      {"a link at the lock's path",
       [](const fs::path& lock) {
         fs::create_directories(lock.parent_path());
         fs::create_symlink(lock.parent_path() / "elsewhere.lock", lock);
         ASSERT_EQ(::lchown(lock.c_str(), kUser, kUser), 0);
       },
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const std::uint16_t port = freePort();
    const fs::path shared = sharedTmpHome(home, port);
    const fs::path folder = shared / ("marquelle-server-" + std::to_string(kUser));
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    const fs::path lock = home.cacheHome() / "Marquelle" / "marquelle-server.lock";
    if (c.beforeStart) c.beforeStart(lock);
    // The home is the user's.
    ASSERT_EQ(::chown(home.root().c_str(), kUser, kUser), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
      if (entry.path() == folder || entry.path().parent_path() == folder) continue;
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    }
    const std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "-XDG_RUNTIME_DIR", "-TMPDIR",
                                                  "TMPDIR=" + shared.string(), "HOME=" + home.root().string()};

    ServerProcess server(home.root() / "first.out", environment, {MARQUELLE_SERVER_BINARY}, {}, {}, kUser);
    ASSERT_TRUE(server.waitUntilListening(port, testing::kHangCap)) << server.output();
    const std::string folderWarning = "Other launches cannot reach this server: ";
    const std::string lockWarning = "This server runs without its instance lock: ";
    testing::eventually([&] { return server.output().find(folderWarning) != std::string::npos; });
    EXPECT_NE(server.output().find(folderWarning), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find(lockWarning) == std::string::npos, c.serverHoldsItsLock) << server.output();
    if (c.whileRunning) c.whileRunning(lock);

    for (const char* launch : {"second", "third"}) {
      SCOPED_TRACE(launch);
      ServerProcess again(home.root() / (std::string(launch) + ".out"), environment, {MARQUELLE_SERVER_BINARY}, {},
                          {}, kUser);
      const std::optional<int> status = again.waitForExit(testing::kHangCap);
      ASSERT_TRUE(status) << "a later launch became a second server: " << again.output();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << again.output();
      EXPECT_NE(again.output().find("Marquelle Server is already running, but this launch cannot reach it: "),
                std::string::npos)
          << again.output();
      EXPECT_EQ(again.output().find("cannot listen yet"), std::string::npos) << again.output();
    }
    EXPECT_TRUE(accepts(port));

    server.terminate();
    const std::optional<int> status = server.waitForExit(testing::kHangCap);
    EXPECT_TRUE(status) << "the server did not quit";
    const std::string logged = dayLogs(home);
    EXPECT_NE(logged.find(folderWarning), std::string::npos) << logged;
    EXPECT_EQ(logged.find(lockWarning) == std::string::npos, c.serverHoldsItsLock) << logged;

    // Once the server has ended, a launch starts one again.
    if (c.serverHoldsItsLock) {
      ServerProcess next(home.root() / "next.out", environment, {MARQUELLE_SERVER_BINARY}, {}, {}, kUser);
      EXPECT_TRUE(next.waitUntilListening(port, testing::kHangCap)) << next.output();
    }
    fs::remove_all(folder);
  }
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

// An X server of its own on a display number no other X server holds, running until the end of
// the test; display() is empty when it did not come up (the test has failed then).
class PrivateXServer {
 public:
  explicit PrivateXServer(const fs::path& folder) {
    // Xvfb picks a free display itself and writes its number to descriptor 3 once it accepts
    // clients, as the screen tests' X servers beside it do: no two of them race for a number.
    const fs::path numberFile = folder / "xvfb.display";
    process_ = std::make_unique<ServerProcess>(
        folder / "xvfb.out", std::vector<std::string>{},
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec /usr/bin/Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>\"$0\"",
                                 numberFile.string()});
    for (const auto giveUp = std::chrono::steady_clock::now() + testing::kHangCap;
         std::chrono::steady_clock::now() < giveUp;) {
      if (process_->waitForExit(50ms)) {
        ADD_FAILURE() << "Xvfb ended: " << process_->output();
        return;
      }
      std::ifstream in(numberFile);
      const std::string written((std::istreambuf_iterator<char>(in)), {});
      if (written.find('\n') == std::string::npos) continue;
      const std::string display = ":" + written.substr(0, written.find('\n'));
      xcb_connection_t* probe = xcb_connect(display.c_str(), nullptr);
      const bool answers = xcb_connection_has_error(probe) == 0;
      xcb_disconnect(probe);
      if (answers) display_ = display;
      else ADD_FAILURE() << "Xvfb does not answer on " << display << ": " << process_->output();
      return;
    }
    ADD_FAILURE() << "Xvfb does not answer: " << process_->output();
  }
  ~PrivateXServer() {
    process_->terminate();
    process_->waitForExit(5s);
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ServerProcess> process_;
  std::string display_;
};

TEST(ApplicationProcessTest, StartsOnceServesAndQuitsUnderXvfb) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  testing::TempHome home;
  PrivateXServer x(home.root());
  ASSERT_FALSE(x.display().empty());
  const std::string display = x.display();
  // No platform chosen: the display answers, so the window goes to it.
  const std::string output = runLaunchCycle(home, {"DISPLAY=" + display, "-QT_QPA_PLATFORM", "-WAYLAND_DISPLAY"});
  EXPECT_EQ(output.find("runs off screen"), std::string::npos) << output;
}

// A system tray (the XEmbed kind X11 panels keep) that starts on `display` when made: it owns the
// tray selection of screen 0, announces itself to the clients, and reports dock requests.
class LateSystemTray {
 public:
  explicit LateSystemTray(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
    const xcb_window_t tray = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, tray, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    xcb_set_selection_owner(connection_, tray, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t announce{};
    announce.response_type = XCB_CLIENT_MESSAGE;
    announce.format = 32;
    announce.window = screen->root;
    announce.type = atom("MANAGER");
    announce.data.data32[0] = XCB_CURRENT_TIME;
    announce.data.data32[1] = selection;
    announce.data.data32[2] = tray;
    xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&announce));
    xcb_flush(connection_);
    ready_ = true;
  }
  ~LateSystemTray() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  bool ready() const { return ready_; }

  // True once a client asks to dock an icon, within the hang cap.
  bool waitForDockRequest() {
    for (const auto giveUp = std::chrono::steady_clock::now() + testing::kHangCap;
         std::chrono::steady_clock::now() < giveUp;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        bool docking = false;
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
          const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
          docking = message->type == opcode_ && message->data.data32[1] == 0;  // SYSTEM_TRAY_REQUEST_DOCK
        }
        std::free(event);
        if (docking) return true;
      }
      if (xcb_connection_has_error(connection_) != 0) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_atom_t opcode_ = XCB_ATOM_NONE;
  bool ready_ = false;
};

// A desktop session whose panel starts after the server: the server's icon docks in the tray once
// the tray is there.
TEST(ApplicationProcessTest, TheTrayIconAppearsWhenATrayStartsAfterTheServer) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  testing::TempHome home;
  PrivateXServer x(home.root());
  ASSERT_FALSE(x.display().empty());
  const std::uint16_t port = freePort();
  home.defaults()->set(ServerConfiguration::kPortKey, port);
  home.defaults()->set("hasShownTutorial", true);
  ServerProcess server(home.root() / "server.out", {"DISPLAY=" + x.display(), "-QT_QPA_PLATFORM", "-WAYLAND_DISPLAY",
                                                    "-DBUS_SESSION_BUS_ADDRESS"});
  ASSERT_TRUE(server.waitUntilListening(port, testing::kHangCap)) << server.output();

  LateSystemTray tray(x.display());
  ASSERT_TRUE(tray.ready());
  EXPECT_TRUE(tray.waitForDockRequest()) << server.output();

  server.terminate();
  const std::optional<int> status = server.waitForExit(testing::kHangCap);
  ASSERT_TRUE(status) << "the server did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.output();
}

// `marquelle-server --set-password` with `input` on its standard input (a file, as from a pipe).
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult setPasswordCommand(testing::TempHome& home, const std::string& input) {
  static int run = 0;
  const fs::path inputs = home.root() / "inputs";  // the only place the clear password may be
  fs::create_directories(inputs);
  const fs::path inputFile = inputs / fmt::format("{}.in", ++run);
  std::ofstream(inputFile, std::ios::binary) << input;
  ServerProcess command(inputs / fmt::format("{}.out", run), {"QT_QPA_PLATFORM=offscreen"},
                        {MARQUELLE_SERVER_BINARY, "--set-password"}, inputFile);
  const std::optional<int> status = command.waitForExit(testing::kHangCap);
  CommandResult result;
  result.output = command.output();
  if (!status) {
    ADD_FAILURE() << "the command did not end: " << result.output;
  } else if (WIFEXITED(*status)) {
    result.status = WEXITSTATUS(*status);
  }
  return result;
}

LoginResponse logIn(std::uint16_t port, const std::string& password) {
  testing::WebSocketTestClient client(port);
  MessageEnvelope request;
  request.mutable_login_request()->set_password(password);
  request.mutable_login_request()->set_device_name("Test Phone");
  request.mutable_login_request()->set_device_identifier("TEST-DEVICE");
  return client.request(request).login_response();
}

// The SHA-256 of the certificate the TLS listener presents, as clients pin it.
std::string presentedFingerprint(std::uint16_t port) {
  testing::guiApp();
  QSslSocket socket;
  socket.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
  if (!socket.waitForEncrypted(10000)) return "no TLS: " + socket.errorString().toStdString();
  return QCryptographicHash::hash(socket.peerCertificate().toDer(), QCryptographicHash::Sha256).toHex(':').toUpper().toStdString();
}

// Whether `needle` is in any file below `folder` but the inputs given to the command.
std::vector<std::string> filesHolding(const fs::path& folder, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "inputs") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(in)), {});
    if (contents.find(needle) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

// The soft and hard limits of open files, as the kernel shows them for `pid`.
std::pair<std::string, std::string> openFilesLimits(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    std::string hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// A server that runs for months needs more descriptors than the usual soft limit of 1,024: it
// raises its soft limit to the hard one at start, and says so in its log.
TEST(ApplicationProcessTest, TheServerRaisesItsOpenFilesLimitToTheHardLimit) {
  testing::TempHome home;
  const std::uint16_t port = freePort();
  home.defaults()->set(ServerConfiguration::kPortKey, port);
  home.defaults()->set("hasShownTutorial", true);
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 128u) << "the hard limit leaves nothing to raise";
  ServerProcess server(home.root() / "server.out", {"QT_QPA_PLATFORM=offscreen"}, {MARQUELLE_SERVER_BINARY}, {}, 128);
  ASSERT_TRUE(server.waitUntilListening(port, testing::kHangCap)) << server.output();
  const auto [soft, hard] = openFilesLimits(server.pid());
  const std::string expected = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  EXPECT_EQ(hard, expected);
  EXPECT_EQ(soft, expected);
  server.terminate();
  EXPECT_TRUE(server.waitForExit(testing::kHangCap));
}

TEST(ApplicationProcessTest, SetPasswordRefusesWhatCannotBeAPasswordAndChangesNothing) {
  testing::TempHome home;
  const struct {
    const char* name;
    std::string input;
    const char* message;
  } cases[] = {
      {"nothing at all", "", "The server password must not be empty. Nothing was changed."},
      {"an empty line", "\n", "The server password must not be empty. Nothing was changed."},
      {"an empty line from another system", "\r\n", "The server password must not be empty. Nothing was changed."},
      {"bytes that are not UTF-8", "pass\xff\xfeword\n", "The server password must be UTF-8 text. Nothing was changed."},
      {"more than 1024 bytes", std::string(1025, 'a') + "\n",
       "The server password must be at most 1024 bytes long. Nothing was changed."},
      {"a whole endless-looking line", std::string(1 << 20, 'b'),
       "The server password must be at most 1024 bytes long. Nothing was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = setPasswordCommand(home, c.input);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(home.dataHome() / "Marquelle" / "keychain") &&
                 !fs::is_empty(home.dataHome() / "Marquelle" / "keychain"))
        << "nothing is stored";
  }
  // Another word beside the option is refused before anything is read.
  ServerProcess extra(home.root() / "extra.out", {"QT_QPA_PLATFORM=offscreen"},
                      {MARQUELLE_SERVER_BINARY, "--set-password", "secret"});
  const std::optional<int> status = extra.waitForExit(testing::kHangCap);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << extra.output();
  EXPECT_NE(extra.output().find("the new password is read from standard input"), std::string::npos);
  EXPECT_EQ(extra.output().find("secret"), std::string::npos) << extra.output();
}

// Asking for help or the version prints it and ends: no server starts, nothing listens.
TEST(ApplicationProcessTest, HelpAndVersionPrintAndEnd) {
  const struct {
    const char* option;
    std::regex firstLine;
    std::vector<const char*> mentions;
  } cases[] = {
      {"--help", std::regex("Usage: .*"), {"--set-password", "--help", "--version", "standard input", "Connect a Client"}},
      {"-h", std::regex("Usage: .*"), {"--set-password", "--help", "--version", "standard input", "Connect a Client"}},
      {"--version", std::regex(R"(Marquelle Server [0-9]+\.[0-9]+\.[0-9]+ \(.+\))"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    testing::TempHome home;
    const std::uint16_t port = freePort();
    home.defaults()->set(ServerConfiguration::kPortKey, port);
    home.defaults()->set("hasShownTutorial", true);
    ServerProcess command(home.root() / "option.out", {"QT_QPA_PLATFORM=offscreen"}, {MARQUELLE_SERVER_BINARY, c.option});
    const std::optional<int> status = command.waitForExit(testing::kHangCap);
    ASSERT_TRUE(status) << "the command started the server instead of ending: " << command.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << command.output();
    const std::string output = command.output();
    const std::string firstLine = output.substr(0, output.find('\n'));
    EXPECT_TRUE(std::regex_match(firstLine, c.firstLine)) << output;
    for (const char* mention : c.mentions) {
      EXPECT_NE(output.find(mention), std::string::npos) << mention << "\n" << output;
    }
    EXPECT_EQ(output.find("starting"), std::string::npos) << output;
    EXPECT_FALSE(accepts(port));
  }
}

TEST(ApplicationProcessTest, WithoutAWindowTheServerSaysHowClientsConnectAndThePasswordIsSetWithoutIt) {
  testing::TempHome home;
  const std::uint16_t port = freePort();
  const std::uint16_t hlsPort = freePort();
  const std::uint16_t pollPort = freePort();
  home.defaults()->set(ServerConfiguration::kPortKey, port);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, hlsPort);
  home.defaults()->set(ServerConfiguration::kHTTPPollEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHTTPPollPortKey, pollPort);
  home.defaults()->set("hasShownTutorial", true);

  ServerProcess server(home.root() / "server.out", {"-QT_QPA_PLATFORM", "-DISPLAY", "-WAYLAND_DISPLAY"});
  bool announced = false;
  for (const auto giveUp = std::chrono::steady_clock::now() + testing::kHangCap;
       !announced && std::chrono::steady_clock::now() < giveUp;) {
    ASSERT_FALSE(server.waitForExit(50ms)) << server.output();
    announced = server.output().find("  Server password:") != std::string::npos;
  }
  ASSERT_TRUE(announced) << server.output();
  const std::string summary = server.output();
  // What a client needs: where to connect, what to pin, and that it cannot log in yet.
  for (const std::string& line : {
           std::string("How a client connects (see proto/CLIENTS.md):\n"),
           fmt::format("  TLS WebSocket:       port {} (wss://<host>:{}/)\n", port, port),
           std::string("  Plain WebSocket:     off\n"),
           fmt::format("  HLS:                 port {} (http://<host>:{}/)\n", hlsPort, hlsPort),
           fmt::format("  HTTP polling:        port {} (https://<host>:{}/)\n", pollPort, pollPort),
           // The listeners are bound to 127.0.0.1 under the switch: no other address reaches them.
           std::string("  LAN addresses:       none (MARQUELLE_LOOPBACK_ONLY=1: listening on 127.0.0.1 only)\n"),
           std::string("  Server password:     none set, so no client can log in."),
           std::string("marquelle-server --set-password"),
       }) {
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
  }
  std::smatch fingerprint;
  ASSERT_TRUE(std::regex_search(summary, fingerprint, std::regex("Certificate SHA-256: ([0-9A-F:]+)\n"))) << summary;
  EXPECT_EQ(fingerprint[1].str(), presentedFingerprint(port));
  EXPECT_EQ(logIn(port, "correct horse").error_message(), "No server password is set. Set one in the server's Settings.");

  // A second launch cannot show a window that is off screen: it says so, and how clients reach
  // the running server, instead of claiming to show it.
  {
    ServerProcess second(home.root() / "second.out", {"-QT_QPA_PLATFORM", "-DISPLAY", "-WAYLAND_DISPLAY"});
    const std::optional<int> status = second.waitForExit(testing::kHangCap);
    ASSERT_TRUE(status) << second.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
    const std::string said = second.output();
    EXPECT_EQ(said.find("showing its window"), std::string::npos) << said;
    EXPECT_EQ(said.rfind("Marquelle Server is already running without a display (no display is set", 0), 0u) << said;
    EXPECT_NE(said.find("so it has no window to show."), std::string::npos) << said;
    EXPECT_NE(said.find(fmt::format("  TLS WebSocket:       port {} (wss://<host>:{}/)\n", port, port)),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Certificate SHA-256: " + fingerprint[1].str()), std::string::npos) << said;
    EXPECT_EQ(said.find("notification = "), std::string::npos) << said;
  }

  // Set while the server runs: the running server takes it at once.
  const CommandResult set = setPasswordCommand(home, "correct horse\n");
  EXPECT_EQ(set.status, 0) << set.output;
  EXPECT_NE(set.output.find("Server password saved"), std::string::npos) << set.output;
  EXPECT_NE(set.output.find("The running server uses it from now on."), std::string::npos) << set.output;
  EXPECT_TRUE(testing::eventually([&] { return server.output().find("Server password: set\n") != std::string::npos; }))
      << server.output();
  const LoginResponse accepted = logIn(port, "correct horse");
  EXPECT_TRUE(accepted.success()) << accepted.error_message();
  EXPECT_EQ(logIn(port, "wrong horse").error_message(), "Invalid password");

  server.terminate();
  ASSERT_TRUE(server.waitForExit(testing::kHangCap));
  // Without a running server it waits in the key store for the next start.
  const CommandResult later = setPasswordCommand(home, "battery staple\r\n");
  EXPECT_EQ(later.status, 0) << later.output;
  EXPECT_NE(later.output.find("The server uses it when it starts."), std::string::npos) << later.output;

  // Only the verifier is kept: neither password is in any output, log or stored file.
  for (const std::string& password : {std::string("correct horse"), std::string("battery staple")}) {
    EXPECT_EQ(set.output.find(password), std::string::npos);
    EXPECT_EQ(later.output.find(password), std::string::npos);
    EXPECT_EQ(server.output().find(password), std::string::npos);
    EXPECT_EQ(filesHolding(home.root(), password), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace marquelle
