#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTextDocumentFragment>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OtherUserAtTheWitness.h"
#include "QtTestSupport.h"
#include "app/InstanceLock.h"
#include "app/SingleInstance.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "ui/TutorialPage.h"

namespace marquelle {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;
using testing::waitUntil;
using namespace std::chrono_literals;

TEST(TutorialPageTest, ShowsThePageAsPlainTextAndLoadsItOnce) {
  testing::guiApp();
  FakeHttpServer http;
  http.on("GET", "/start", ScriptedResponse::bytes(
                               "<html><head><title>T</title><script>alert(1)</script></head><body><h1>Welcome</h1>"
                               "<p>Add a <b>folder</b>.</p><img src=\"file:///etc/passwd\"></body></html>",
                               "text/html"));
  ui::TutorialPage page;
  page.setUrl(QString::fromStdString(http.baseUrl() + "/start"));
  ASSERT_TRUE(waitUntil([&] { return !page.loading() && !page.text().isEmpty(); }));
  EXPECT_TRUE(page.text().contains("Welcome"));
  EXPECT_TRUE(page.text().contains("Add a folder."));
  EXPECT_FALSE(page.text().contains("<"));
  EXPECT_FALSE(page.text().contains("alert"));

  // The address never changes and the page is not requested again.
  page.setUrl("http://127.0.0.1:1/other");
  testing::pumpEvents(200ms);
  EXPECT_EQ(page.requestCount(), 1);
  EXPECT_EQ(http.requests().size(), 1u);
}

TEST(TutorialPageTest, AnUnreachablePageLeavesTheTextEmpty) {
  testing::guiApp();
  ui::TutorialPage page;
  page.setUrl("http://127.0.0.1:1/start");
  EXPECT_TRUE(page.hasUrl());
  ASSERT_TRUE(waitUntil([&] { return !page.loading(); }));
  EXPECT_TRUE(page.text().isEmpty());
  EXPECT_FALSE(page.isRichText());
  EXPECT_EQ(page.requestCount(), 1);
}

TEST(TutorialPageTest, WithoutAPageOfTheUsersOwnTheShippedPageShowsTheFirstSteps) {
  testing::guiApp();
  for (const char* url : {"", "file:///etc/passwd", "javascript:1"}) {
    ui::TutorialPage page;
    page.setUrl(url);
    EXPECT_FALSE(page.hasUrl()) << url;
    EXPECT_EQ(page.requestCount(), 0) << url;
    EXPECT_TRUE(page.isRichText()) << url;
    // The four first steps, in order: password, folder, scan, client (with where to look).
    const QString plain = QTextDocumentFragment::fromHtml(page.text()).toPlainText();
    qsizetype at = 0;
    for (const char* step : {"Welcome to Marquelle Server", "Set the server password", "Add a media folder",
                             "Scan the library", "Scan Now", "Connect a client", "Connect a Client",
                             "fingerprint"}) {
      const qsizetype found = plain.indexOf(QString::fromUtf8(step), at);
      EXPECT_GE(found, 0) << step << " in: " << plain.toStdString();
      if (found >= 0) at = found;
    }
    // Simple markup only: nothing that loads or runs.
    EXPECT_FALSE(page.text().contains("<img", Qt::CaseInsensitive));
    EXPECT_FALSE(page.text().contains("<script", Qt::CaseInsensitive));
    EXPECT_FALSE(page.text().contains("http", Qt::CaseInsensitive));
  }
}

TEST(SingleInstanceTest, ASecondLaunchAsksTheFirstToShowItsWindow) {
  testing::guiApp();
  testing::TempHome home;
  const QString socket = SingleInstance::defaultSocketPath();
  SingleInstance first(socket);
  ASSERT_TRUE(first.claim());
  QSignalSpy shown(&first, &SingleInstance::activationRequested);

  // The later launch is another process: it waits for the answer while the first one's event
  // loop runs.
  const auto launch = [&socket] {
    return std::async(std::launch::async, [socket] {
      SingleInstance second(socket);
      const bool claimed = second.claim();
      return std::make_pair(claimed, second.runningInstanceAnswer());
    });
  };
  auto plain = launch();
  ASSERT_TRUE(waitUntil([&] { return plain.wait_for(0s) == std::future_status::ready; }));
  const auto [claimed, answer] = plain.get();
  EXPECT_FALSE(claimed);
  EXPECT_EQ(answer, SingleInstance::kShowingAnswer);
  EXPECT_TRUE(waitUntil([&] { return shown.count() == 1; }));

  // An instance with no window to show says what it has instead, and the later launch gets it whole.
  const std::string facts = "Marquelle Server is already running without a display.\n" + std::string(3000, 'x') + "\n";
  first.setActivationAnswer([&facts] { return facts; });
  auto offscreen = launch();
  ASSERT_TRUE(waitUntil([&] { return offscreen.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(offscreen.get().second, facts);
  EXPECT_TRUE(waitUntil([&] { return shown.count() == 2; }));
}

TEST(SingleInstanceTest, TheSocketLivesInThePrivateRuntimeFolderElseAPrivateFolderInTheTemporaryOne) {
  testing::TempHome home;
  const std::string uid = std::to_string(::getuid());
  // The runtime folder is the user's own (0700): the socket goes there.
  EXPECT_EQ(SingleInstance::defaultSocketPath().toStdString(), (home.root() / "run" / "marquelle-server.socket").string());

  // A runtime folder that others may enter, a relative one or none: the temporary folder.
  const std::filesystem::path shared = home.root() / "shared-run";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::string inTemporary = (home.tmpDir() / ("marquelle-server-" + uid) / "marquelle-server.socket").string();
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(shared.string()), std::optional<std::string>("run"), std::optional<std::string>()}) {
    if (runtime) {
      ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(SingleInstance::defaultSocketPath().toStdString(), inTemporary) << runtime.value_or("(unset)");
  }
}

TEST(SingleInstanceTest, ASocketLeftByAnEndedRunIsTakenOver) {
  testing::guiApp();
  testing::TempHome home;
  const QString socket = SingleInstance::defaultSocketPath();
  {
    // A stale socket file nobody listens on.
    std::ofstream(socket.toStdString()) << "";
  }
  SingleInstance instance(socket);
  EXPECT_TRUE(instance.claim());
  SingleInstance later(socket);
  EXPECT_FALSE(later.claim());
}

// A server of this user already runs, but this launch finds nobody at its socket (the running one
// was started with another runtime folder): the instance lock tells, and this launch neither takes
// the socket nor claims to be the one.
TEST(SingleInstanceTest, ALaunchThatFindsNobodyWhileTheLockIsHeldDoesNotStartASecondServer) {
  testing::guiApp();
  testing::TempHome home;
  SingleInstance first(QString::fromStdString((home.root() / "run" / "first.socket").string()));
  ASSERT_TRUE(first.claim());
  const QString elsewhere = QString::fromStdString((home.root() / "run" / "second.socket").string());
  SingleInstance second(elsewhere);
  EXPECT_FALSE(second.claim());
  EXPECT_TRUE(second.runningInstanceUnreachable());
  EXPECT_THAT(second.runningInstanceAnswer(),
              ::testing::HasSubstr("Marquelle Server is already running, but this launch cannot reach it"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.toStdString()));
}

namespace fs = std::filesystem;

// Without a private runtime folder the socket goes into a folder of the shared temporary folder
// that only the user can enter. A folder of that name that another user made, a link, or one that
// others may enter is refused: the server neither listens there nor asks whoever listens there
// anything, and says so.
TEST(SingleInstanceTest, TheSocketsFolderInTheTemporaryFolderIsTheUsersOwnOrRefused) {
  testing::guiApp();
  testing::TempHome home;
  ::unsetenv("XDG_RUNTIME_DIR");
  const QString socket = SingleInstance::defaultSocketPath();
  const fs::path folder = fs::path(socket.toStdString()).parent_path();
  {
    SingleInstance first(socket);
    ASSERT_TRUE(first.claim());
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    SingleInstance later(socket);
    EXPECT_FALSE(later.claim());
  }
  fs::remove_all(folder);

  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"open to others",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
       }},
      {"a link to a folder of the user", [&] { fs::create_directory_symlink(elsewhere, folder); }},
      {"another user's",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && ::getuid() != 0) continue;  // only root can give it away
    c.make();
    testing::LogCapture logs;
    SingleInstance instance(socket);
    EXPECT_TRUE(instance.claim());
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(socket.toStdString()))));
    EXPECT_FALSE(fs::exists(elsewhere / "marquelle-server.socket"));
    EXPECT_TRUE(logs.contains("is not a private folder of this user")) << c.name;
    std::string refusal;
    EXPECT_FALSE(SingleInstance::announcePasswordChange(socket, &refusal));
    EXPECT_NE(refusal.find("is not a private folder of this user"), std::string::npos) << refusal;
    fs::remove(folder);
  }
}

// What the child of a fork() tells its parent through a pipe, then ends.
[[noreturn]] void report(int pipe, int value) {
  [[maybe_unused]] auto written = ::write(pipe, &value, sizeof value);
  ::_exit(0);
}

int readReport(int pipe) {
  int value = -1;
  pollfd wait{pipe, POLLIN, 0};
  if (::poll(&wait, 1, 20000) == 1 && ::read(pipe, &value, sizeof value) != sizeof value) value = -1;
  return value;
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// Another local user (a forked child that becomes user 65534) at either end of the socket: the
// server answers it nothing and does not act on what it sends, and a launch or the password
// command tells it nothing; both say so. Root runs the tests, so the child can change its user.
TEST(SingleInstanceTest, OnlyTheUsersOwnProcessesAreHeardAtEitherEnd) {
  if (::getuid() != 0) GTEST_SKIP() << "playing a second user needs root";
  testing::guiApp();
  testing::TempHome home;
  const QString socket = SingleInstance::defaultSocketPath();
  const std::string path = socket.toStdString();
  constexpr uid_t kOtherUser = 65534;

  // The other user asks a running server to show its window.
  {
    SingleInstance first(socket);
    ASSERT_TRUE(first.claim());
    QSignalSpy shown(&first, &SingleInstance::activationRequested);
    testing::LogCapture logs;
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // It reaches the socket (as if its folder had been left open: the path is looked up with
      // root's file access) and connects as user 65534.
      if (::seteuid(kOtherUser) != 0) report(result[1], -2);
      ::setfsuid(0);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un address = unixAddress(path);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) report(result[1], -3);
      [[maybe_unused]] auto sent = ::write(fd, "show\n", 5);
      // What the server answers before it closes the connection.
      int answered = 0;
      char buffer[256];
      for (pollfd wait{fd, POLLIN, 0}; ::poll(&wait, 1, 10000) == 1;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        answered += static_cast<int>(got);
      }
      report(result[1], answered);
    }
    ::close(result[1]);
    int answered = -1;
    ASSERT_TRUE(waitUntil([&] {
      pollfd wait{result[0], POLLIN, 0};
      if (::poll(&wait, 1, 0) != 1) return false;
      answered = readReport(result[0]);
      return true;
    }, 20s));
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(shown.count(), 0);
    EXPECT_TRUE(logs.contains("Refused a connection from another user (uid 65534)"));
  }

  // The other user listens at the socket's name: a launch does not ask it to show anything and
  // runs as the one instance, and the password command tells it nothing.
  ::unlink(path.c_str());
  int result[2];
  int stop[2];
  ASSERT_EQ(::pipe(result), 0);
  ASSERT_EQ(::pipe(stop), 0);
  int bound[2];
  ASSERT_EQ(::pipe(bound), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(stop[1]);  // the parent's closing it is the signal to end
    // Bound at the name (as if it had got there first), listening as user 65534.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = unixAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) report(result[1], -2);
    if (::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) report(result[1], -3);
    if (::listen(fd, 8) != 0) report(result[1], -4);
    [[maybe_unused]] auto ready = ::write(bound[1], "1", 1);
    // Every byte any connection brings, until the parent has done.
    int received = 0;
    for (;;) {
      pollfd waits[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(waits, 2, 20000) <= 0 || waits[1].revents != 0) break;
      const int connection = ::accept(fd, nullptr, nullptr);
      char buffer[256];
      for (pollfd wait{connection, POLLIN, 0}; ::poll(&wait, 1, 2000) == 1;) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        received += static_cast<int>(got);
      }
      ::close(connection);
    }
    report(result[1], received);
  }
  ::close(result[1]);
  ::close(stop[0]);
  ::close(bound[1]);
  char ready = 0;
  ASSERT_EQ(::read(bound[0], &ready, 1), 1);
  ::close(bound[0]);
  {
    testing::LogCapture logs;
    SingleInstance later(socket);
    EXPECT_TRUE(later.claim());
    EXPECT_EQ(later.runningInstanceAnswer(), "");
    EXPECT_TRUE(logs.contains("is held by another user (uid 65534)"));
    std::string refusal;
    EXPECT_FALSE(SingleInstance::announcePasswordChange(socket, &refusal));
    EXPECT_NE(refusal.find("held by another user (uid 65534)"), std::string::npos) << refusal;
  }
  ::close(stop[1]);
  EXPECT_EQ(readReport(result[0]), 0);
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
}


// A launch that cannot open the instance lock (here a link is in its place, which is not followed)
// asks the lock's witness: free, it runs as the one server and says it has no lock; held by this
// user, a server runs and it starts none; held by another user, nothing tells, and it starts none
// either, saying why.
TEST(SingleInstanceTest, ALaunchThatCannotOpenTheLockStartsOnlyWhenItsWitnessSaysNoServerRuns) {
  if (::getuid() != 0) GTEST_SKIP() << "playing a second user needs root";
  testing::guiApp();
  testing::TempHome home;
  const fs::path locks = home.root() / "locks";
  fs::create_directories(locks);
  const fs::path lock = locks / "marquelle-server.lock";
  fs::create_symlink(locks / "elsewhere", lock);
  const auto socketNamed = [&](const char* name) { return QString::fromStdString((home.root() / "run" / name).string()); };
  {
    SingleInstance first(socketNamed("first.socket"), nullptr, locks);
    ASSERT_TRUE(first.claim());
    EXPECT_THAT(first.startupWarning(), ::testing::HasSubstr("This server runs without its instance lock: " +
                                                              lock.string() + " is a symbolic link, which is not followed"));
    SingleInstance second(socketNamed("second.socket"), nullptr, locks);
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.runningInstanceUnreachable());
    EXPECT_THAT(second.runningInstanceAnswer(),
                ::testing::HasSubstr("Marquelle Server is already running, but this launch cannot reach it"));
    EXPECT_FALSE(fs::exists(locks / "elsewhere")) << "the link was followed";
  }

  // Another user listens at the witness's name.
  testing::OtherUserAtTheWitness other(InstanceLock::witnessName(lock));
  ASSERT_TRUE(other.listening()) << "the other user could not listen at the witness's name";
  {
    SingleInstance third(socketNamed("third.socket"), nullptr, locks);
    EXPECT_FALSE(third.claim());
    EXPECT_TRUE(third.runningInstanceUnreachable());
    EXPECT_THAT(third.runningInstanceAnswer(),
                ::testing::HasSubstr("Marquelle Server cannot tell whether it already runs, so it does not start: "));
    EXPECT_THAT(third.runningInstanceAnswer(), ::testing::HasSubstr("is held by another user (uid 65534)"));
    EXPECT_FALSE(fs::exists(socketNamed("third.socket").toStdString()));
  }
}

// A folder stands where the instance lock belongs, so only the witness tells whether a server
// runs. A later launch whose caches folder names the same place another way (a "." or ".." in it,
// a link to it) finds that witness held: one home has one witness, however it is spelt.
TEST(SingleInstanceTest, EverySpellingOfTheCachesFolderFindsTheWitnessWhileTheLockIsAFolder) {
  testing::guiApp();
  testing::TempHome home;
  const fs::path lock = home.cacheHome() / "Marquelle" / "marquelle-server.lock";
  fs::create_directories(lock);
  const auto socketNamed = [&](const std::string& name) {
    return QString::fromStdString((home.root() / "run" / name).string());
  };
  SingleInstance first(socketNamed("first.socket"));
  ASSERT_TRUE(first.claim());
  EXPECT_THAT(first.startupWarning(), ::testing::HasSubstr("This server runs without its instance lock: " +
                                                            lock.string() + " cannot be opened"));
  fs::create_directory_symlink(home.cacheHome(), home.root() / "linked-cache");
  int launch = 0;
  for (const fs::path& spelling : {home.root() / "." / "cache", home.root() / "cache" / ".." / "cache",
                                   home.root() / "linked-cache"}) {
    SCOPED_TRACE(spelling.string());
    ::setenv("XDG_CACHE_HOME", spelling.c_str(), 1);
    const QString socket = socketNamed("later-" + std::to_string(++launch) + ".socket");
    SingleInstance later(socket);
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(later.runningInstanceUnreachable());
    EXPECT_THAT(later.runningInstanceAnswer(),
                ::testing::HasSubstr("Marquelle Server is already running, but this launch cannot reach it"));
    EXPECT_FALSE(fs::exists(socket.toStdString()));
  }
}

}  // namespace
}  // namespace marquelle
