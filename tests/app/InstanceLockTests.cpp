#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "OtherUserAtTheWitness.h"
#include "QtTestSupport.h"
#include "app/InstanceLock.h"
#include "app/SingleInstance.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kLockName = "marquelle-server.lock";

TEST(InstanceLockTest, AHolderKeepsBothAndALaterClaimFindsThemHeldUntilReleased) {
  testing::guiApp();
  testing::TempHome home;
  const fs::path folder = home.root() / "locks";
  InstanceLock first(folder);
  const InstanceLock::Claim held = first.take();
  EXPECT_EQ(held.lock, InstanceLock::Lock::held);
  EXPECT_EQ(held.witness, InstanceLock::Witness::held);
  EXPECT_FALSE(held.anotherRuns());
  EXPECT_EQ(held.warnings(), "");
  EXPECT_EQ(fs::status(folder / kLockName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  InstanceLock later(folder);
  const InstanceLock::Claim found = later.take();
  EXPECT_EQ(found.lock, InstanceLock::Lock::heldByAnother);
  EXPECT_EQ(found.witness, InstanceLock::Witness::heldByThisUser);
  EXPECT_TRUE(found.anotherRuns());

  first.release();
  const InstanceLock::Claim after = later.take();
  EXPECT_EQ(after.lock, InstanceLock::Lock::held);
  EXPECT_EQ(after.witness, InstanceLock::Witness::held);
}

// The witness stands for the folder, however a launch reaches it: its name comes from what the
// folder is, not from the path that led there. Another folder has another witness.
TEST(InstanceLockTest, EveryPathToTheLockFolderNamesOneWitness) {
  testing::TempHome home;
  const fs::path folder = home.root() / "cache" / "Marquelle";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, home.root() / "linked");
  fs::create_directories(home.root() / "other");
  const std::string witness = InstanceLock::witnessName(folder / kLockName);
  const struct {
    const char* what;
    std::function<fs::path()> lockFolder;  // may move the folder first
    bool same;
  } cases[] = {
      {"the same path", [&] { return folder; }, true},
      {"with a trailing slash", [&] { return fs::path(folder.string() + "/"); }, true},
      {"with . and ..", [&] { return home.root() / "." / "cache" / ".." / "cache" / "Marquelle"; }, true},
      {"through a link", [&] { return home.root() / "linked"; }, true},
      {"under a new name",
       [&] {
         fs::rename(home.root() / "cache", home.root() / "renamed-cache");
         return home.root() / "renamed-cache" / "Marquelle";
       },
       true},
      {"another folder", [&] { return home.root() / "other"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = InstanceLock::witnessName(c.lockFolder() / kLockName);
    EXPECT_THAT(name, ::testing::StartsWith("marquelle-server-" + std::to_string(::getuid()) + "-"));
    EXPECT_EQ(name == witness, c.same) << name << " against " << witness;
  }
}

// A bind mount of the caches folder (`mount --bind HOME/.cache HOME/cache-bind`, launched with
// XDG_CACHE_HOME=HOME/cache-bind) reaches the running server's lock folder by a path no link
// explains: with the lock unusable (a folder in its place), only the witness tells that a server
// runs, and the launch through the mount must find it held.
TEST(InstanceLockTest, ALaunchThroughABindMountOfTheLockFolderFindsTheWitnessHeld) {
  if (::getuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  testing::guiApp();
  testing::TempHome home;
  const fs::path folder = home.root() / "cache" / "Marquelle";
  const fs::path mountPoint = home.root() / "cache-bind";
  fs::create_directories(folder / kLockName);  // the lock cannot be opened
  fs::create_directories(mountPoint);
  InstanceLock running(folder);
  const InstanceLock::Claim held = running.take();
  ASSERT_EQ(held.lock, InstanceLock::Lock::unavailable);
  ASSERT_EQ(held.witness, InstanceLock::Witness::held);

  // The mount is made in a child of its own mount namespace, so that nothing outlives the test; the
  // child asks the witness that its path names and says whether a server of this user listens.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const auto say = [&](const std::string& text) {
      [[maybe_unused]] auto written = ::write(report[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((home.root() / "cache").c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      say(std::string("skip: ") + std::strerror(errno));
    }
    const std::string name = InstanceLock::witnessName(mountPoint / "Marquelle" / kLockName);
    socklen_t length = 0;
    const sockaddr_un address = testing::abstractAddress(name, length);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool listening = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    say(std::string(listening ? "held " : "free ") + name);
  }
  ::close(report[1]);
  const std::string said = testing::readFromChild(report[0], 4096);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  if (said.starts_with("skip: ")) GTEST_SKIP() << "no bind mount can be made here: " << said.substr(6);
  EXPECT_EQ(said, "held " + InstanceLock::witnessName(folder / kLockName))
      << "a launch through the bind mount would start a second server";
}

// A server that holds its lock while another user holds its witness's name runs, as a server
// without its lock does, and says so where it says that: on standard output and in the day log
// (the start-up warning), naming the witness and its holder.
TEST(InstanceLockTest, AServerWhoseWitnessAnotherUserHoldsSaysSo) {
  if (::getuid() != 0) GTEST_SKIP() << "playing a second user needs root";
  testing::guiApp();
  testing::TempHome home;
  const fs::path folder = home.cacheHome() / "Marquelle";
  fs::create_directories(folder);
  testing::OtherUserAtTheWitness other(InstanceLock::witnessName(folder / kLockName));
  ASSERT_TRUE(other.listening()) << "the other user could not listen at the witness's name";

  InstanceLock lock(folder);
  const InstanceLock::Claim held = lock.take();
  EXPECT_EQ(held.lock, InstanceLock::Lock::held);
  EXPECT_EQ(held.witness, InstanceLock::Witness::unavailable);
  EXPECT_THAT(held.warnings(), HasSubstr("This server runs without its instance witness: the instance's witness, "
                                         "the abstract socket @" +
                                         InstanceLock::witnessName(folder / kLockName) +
                                         ", is held by another user (uid 65534)"));
  lock.release();

  SingleInstance server(QString::fromStdString((home.root() / "run" / "server.socket").string()));
  ASSERT_TRUE(server.claim());
  EXPECT_THAT(server.startupWarning(),
              HasSubstr("This server runs without its instance witness: the instance's witness, the abstract "
                        "socket @"));
  EXPECT_THAT(server.startupWarning(), HasSubstr("is held by another user (uid 65534)"));
}

// The running server's lock file removed, or replaced by another file: the holder takes the lock
// again at its path, so a launch finds it held. A link put in its place is not followed: the holder
// says once that it runs without its lock, and takes it again once the link is gone.
TEST(InstanceLockTest, TheHolderTakesItsLockAgainWhenItsFileGoes) {
  testing::guiApp();
  testing::TempHome home;
  const fs::path locks = home.root() / "locks";
  const fs::path lock = locks / kLockName;
  InstanceLock holder(locks);
  ASSERT_EQ(holder.take().lock, InstanceLock::Lock::held);
  holder.watch();
  QSignalSpy lost(&holder, &InstanceLock::lost);
  const auto heldByTheHolder = [&] {
    const int descriptor = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool held = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return held;
  };
  ASSERT_TRUE(heldByTheHolder());
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { fs::remove(lock); }},
      {"replaced by another file", [&] {
         std::ofstream(locks / "other") << "x";
         fs::rename(locks / "other", lock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_TRUE(testing::waitUntil(heldByTheHolder)) << "the holder did not take its lock again";
  }
  EXPECT_EQ(lost.count(), 0);

  fs::remove(lock);
  fs::create_symlink(locks / "elsewhere", lock);
  ASSERT_TRUE(testing::waitUntil([&] { return lost.count() > 0; }));
  EXPECT_THAT(lost.front().front().toString().toStdString(),
              HasSubstr("This server runs without its instance lock: " + lock.string() +
                        " is a symbolic link, which is not followed"));
  EXPECT_FALSE(fs::exists(locks / "elsewhere"));
  fs::remove(lock);
  EXPECT_TRUE(testing::waitUntil(heldByTheHolder));
  EXPECT_EQ(lost.count(), 1);
}

}  // namespace
}  // namespace marquelle
