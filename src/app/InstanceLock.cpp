/*
 * Keeps a second server of the same user from running on the same folder, by two independent
 * means: a flock on a file and a listening abstract socket, the witness. take() tries both and
 * reports each outcome, with the problem text where one is unavailable. The file can be deleted
 * while its lock is held, so watch() starts a timer whose check() compares the held file with the
 * one on disk and locks the new one if they differ. The descriptors are the shared state: -1 means
 * not held, and release() returns to that.
 */
#include "app/InstanceLock.h"

#include <QCryptographicHash>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "platform/AppPaths.h"

namespace marquelle {

namespace fs = std::filesystem;

namespace {

constexpr int kCheckIntervalMs = 2000;

// The address of the witness: a leading zero byte puts the name in the abstract namespace (no
// file, nothing to remove).
struct WitnessAddress {
  std::string name;
  sockaddr_un address{};
  socklen_t length = 0;
};
// The name fits without a check: 17 characters, at most 10 digits of user id, a dash and 32 hex
// digits make 60, and sun_path has room for 108. The length stops at the last character, since
// trailing zero bytes would make it another address.
WitnessAddress witnessAddress(const fs::path& lockFile) {
  WitnessAddress witness;
  witness.name = InstanceLock::witnessName(lockFile);
  witness.address.sun_family = AF_UNIX;
  std::memcpy(witness.address.sun_path + 1, witness.name.data(), witness.name.size());
  witness.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + witness.name.size());
  return witness;
}

}  // namespace

// Only an unavailable lock or witness gives a warning; one held by another is no fault and adds
// nothing. Two warnings are joined by a line break.
std::string InstanceLock::Claim::warnings() const {
  std::string said;
  if (lock == Lock::unavailable) said = lockWarning(lockProblem);
  if (witness == Witness::unavailable) said += (said.empty() ? "" : "\n") + witnessWarning(witnessProblem);
  return said;
}

InstanceLock::InstanceLock(fs::path lockFolder, QObject* parent) : QObject(parent), lockFolder_(std::move(lockFolder)) {
  watch_.setInterval(kCheckIntervalMs);
  connect(&watch_, &QTimer::timeout, this, &InstanceLock::check);
}

InstanceLock::~InstanceLock() { release(); }

fs::path InstanceLock::lockFile() const {
  return (lockFolder_.empty() ? AppPaths::cachesDirectory() : lockFolder_) / "marquelle-server.lock";
}

std::string InstanceLock::witnessName(const fs::path& lockFile) {
  // Named from what the folder is, not how it is reached: every path to it ("." or ".." in it, a
  // link, a bind mount, a new name) finds one witness. The lock file itself is not looked at: a
  // link in its place is never followed.
  const fs::path folder = lockFile.has_parent_path() ? lockFile.parent_path() : fs::path(".");
  std::string identity;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    identity = fmt::format("device {} inode {}", static_cast<unsigned long long>(info.st_dev),
                           static_cast<unsigned long long>(info.st_ino));
  } else {
    // Without a folder to look at, its resolved path has to identify it. The prefixes "path" and
    // "device" keep the two kinds of identity apart.
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(folder, error);
    if (error) resolved = fs::absolute(folder, error).lexically_normal();
    identity = "path " + resolved.string();
  }
  identity += "/" + lockFile.filename().string();
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(identity), QCryptographicHash::Sha256).toHex();
  // The user id in the name gives each user a separate witness, and the shortened digest keeps the
  // name at a bounded length whatever the path.
  return fmt::format("marquelle-server-{}-{}", ::getuid(), digest.left(32).toStdString());
}

InstanceLock::Claim InstanceLock::take() {
  Claim claim;
  // The lock goes first because taking it creates the folder. The witness's name is derived from
  // the folder's device and inode, and would come out differently while the folder is missing.
  claim.lock = takeLock(claim.lockProblem);
  claim.witness = takeWitness(claim.witnessProblem);
  return claim;
}

InstanceLock::Lock InstanceLock::takeLock(std::string& problem) {
  // A repeated call keeps the lock it has. Opening the file again would give a second descriptor,
  // whose flock conflicts with the first even within one process.
  if (lockDescriptor_ >= 0) return Lock::held;
  const fs::path file = lockFile();
  const auto unavailable = [&](std::string why) {
    problem = std::move(why);
    return Lock::unavailable;
  };
  try {
    AppPaths::ensureDirectory(file.parent_path());
  } catch (const std::exception& error) {
    return unavailable(fmt::format("its folder {} cannot be made: {}", file.parent_path().string(), error.what()));
  }
  // Close-on-exec matters for the lock: a child program that inherited the descriptor would keep
  // the lock alive after the server has ended.
  const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    const int error = errno;
    struct stat info {};
    if (error == ELOOP && ::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return unavailable(fmt::format("{} is a symbolic link, which is not followed", file.string()));
    }
    return unavailable(fmt::format("{} cannot be opened: {}", file.string(), std::strerror(error)));
  }
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as close may overwrite errno.
    const int error = errno;
    ::close(descriptor);
    if (error == EWOULDBLOCK) return Lock::heldByAnother;
    return unavailable(fmt::format("{} cannot be locked: {}", file.string(), std::strerror(error)));
  }
  lockDescriptor_ = descriptor;  // held while the process runs
  return Lock::held;
}

InstanceLock::Witness InstanceLock::takeWitness(std::string& problem) {
  if (witnessDescriptor_ >= 0) return Witness::held;
  const WitnessAddress witness = witnessAddress(lockFile());
  const auto unavailable = [&](std::string why) {
    problem = fmt::format("the instance's witness, the abstract socket @{}, {}", witness.name, why);
    logger_.warning("Cannot use " + problem);
    return Witness::unavailable;
  };
  // Non-blocking, so that the accept loop below ends when no connection is waiting instead of
  // stopping the event loop.
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return unavailable(fmt::format("cannot be made: {}", std::strerror(errno)));
  const auto* address = reinterpret_cast<const sockaddr*>(&witness.address);
  // The kernel lets only one socket bind a name, so of two servers starting together just one gets
  // here with success.
  if (::bind(descriptor, address, witness.length) == 0 && ::listen(descriptor, 16) == 0) {
    witnessDescriptor_ = descriptor;
    witnessNotifier_ = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(witnessNotifier_, &QSocketNotifier::activated, this, [descriptor] {
      // A launch only asks who listens; its connection has nothing to say.
      for (int connection; (connection = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ::close(connection);
      }
    });
    return Witness::held;
  }
  const int error = errno;
  ::close(descriptor);
  if (error != EADDRINUSE) return unavailable(fmt::format("cannot listen: {}", std::strerror(error)));
  // Someone listens there: whose is it?
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return unavailable(fmt::format("cannot be asked: {}", std::strerror(errno)));
  if (::connect(probe, address, witness.length) != 0) {
    const int connectError = errno;
    ::close(probe);
    return unavailable(fmt::format("is taken by a socket that does not answer: {}", std::strerror(connectError)));
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel supplies the listener's user id, so it does not depend on anything the other side
  // says. Abstract names have no file permissions, and any user could have bound this one.
  const bool known = ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  ::close(probe);
  if (known && credentials.uid == ::getuid()) return Witness::heldByThisUser;
  return unavailable(fmt::format("is held by another user (uid {})",
                                 known ? std::to_string(credentials.uid) : std::string("unknown")));
}

std::string InstanceLock::lockWarning(const std::string& problem) {
  return fmt::format(
      "This server runs without its instance lock: {}. Remove it so that the lock can be made again, then restart "
      "the server.",
      problem);
}

std::string InstanceLock::witnessWarning(const std::string& problem) {
  return fmt::format(
      "This server runs without its instance witness: {}. Only its lock file now keeps a second server from "
      "starting; find out why that name is taken, then restart the server.",
      problem);
}

void InstanceLock::watch() {
  // Without a lock there is nothing to compare, so the timer stays off.
  if (lockDescriptor_ >= 0) watch_.start();
}

void InstanceLock::check() {
  if (lockDescriptor_ < 0) return;
  const fs::path file = lockFile();
  struct stat held {};
  struct stat named {};
  // Device and inode together identify a file. lstat looks at the name itself, so a link put in
  // its place counts as a replacement even if it leads to the held file.
  if (::fstat(lockDescriptor_, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    return;
  }
  // Removed or replaced: a lock on a file no path names stops no one. The old one is kept until a
  // new one is held.
  const int old = lockDescriptor_;
  // takeLock returns early while a descriptor is set, so it has to be cleared for a real attempt.
  lockDescriptor_ = -1;
  std::string problem;
  const Lock retaken = takeLock(problem);
  if (retaken == Lock::held) {
    ::close(old);
    // A later loss is a new event and may be reported again.
    lossReported_ = false;
    logger_.notice(fmt::format("The instance lock {} was removed or replaced; this server holds it again",
                               file.string()));
    return;
  }
  lockDescriptor_ = old;
  // Held by another: a launch that is finding out whether a server runs; the next check tries again.
  if (retaken == Lock::heldByAnother || lossReported_) return;
  lossReported_ = true;
  const std::string warning = lockWarning(problem);
  logger_.warning(warning);
  emit lost(QString::fromStdString(warning));
}

// Closing the descriptor frees the lock, and the file itself stays. The notifier is deleted before
// its socket is closed, so it never watches a closed descriptor. With everything reset, a second
// call, such as the destructor's, does nothing.
void InstanceLock::release() {
  watch_.stop();
  if (lockDescriptor_ >= 0) ::close(lockDescriptor_);
  lockDescriptor_ = -1;
  delete witnessNotifier_;
  witnessNotifier_ = nullptr;
  if (witnessDescriptor_ >= 0) ::close(witnessDescriptor_);
  witnessDescriptor_ = -1;
}

}  // namespace marquelle
