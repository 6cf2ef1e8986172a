#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/AppPaths.h"
#include "platform/PrivateFolder.h"

namespace marquelle {

namespace {

constexpr int kConnectTimeoutMs = 500;
// The running instance answers at once; it may first have to read its connection facts.
constexpr int kAnswerTimeoutMs = 5000;
constexpr qint64 kMaxAnswerBytes = 16 * 1024;
// While another process holds the instance lock and nobody answers: how long this launch waits for
// it to listen (one started at the same moment) before it gives up.
constexpr int kLockHeldRetries = 20;
constexpr std::chrono::milliseconds kLockHeldRetryDelay{100};
constexpr QByteArrayView kShowMessage = "show\n";
constexpr QByteArrayView kPasswordMessage = "password\n";

// The user id of the process at the other end of a local socket (whoever connected, or listened).
std::optional<uid_t> peerUser(const QLocalSocket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

// Why the socket's folder may not be used, if it may not: it must be a folder only this user can
// enter (created when missing).
std::optional<std::string> unsafeFolder(const QString& socketPath) {
  try {
    ensurePrivateFolder(std::filesystem::path(socketPath.toStdString()).parent_path(), "single-instance folder");
  } catch (const PrivateFolderError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// A connection to the instance at `socketPath`, or why none may be made.
struct Connection {
  enum class Outcome {
    nobodyListens,  // no instance answers at the socket
    connected,      // an instance of this user: `socket`
    refused,        // the folder is not private, or another user listens there: `refusal` (nothing was sent)
  };
  Outcome outcome = Outcome::nobodyListens;
  std::unique_ptr<QLocalSocket> socket;
  std::string refusal;
};
Connection connectToInstance(const QString& socketPath) {
  if (std::optional<std::string> unsafe = unsafeFolder(socketPath)) {
    return {Connection::Outcome::refused, nullptr, *unsafe};
  }
  auto socket = std::make_unique<QLocalSocket>();
  socket->connectToServer(socketPath);
  if (!socket->waitForConnected(kConnectTimeoutMs)) return {};
  const std::optional<uid_t> peer = peerUser(*socket);
  if (peer != ::getuid()) {
    socket->abort();
    return {Connection::Outcome::refused, nullptr,
            fmt::format("The socket {} is held by another user (uid {}): it is not told anything",
                        socketPath.toStdString(), peer ? std::to_string(*peer) : "unknown")};
  }
  return {Connection::Outcome::connected, std::move(socket), {}};
}

// Sends one message to a running instance; false when none answers or it was refused.
bool sendMessage(const QString& socketPath, QByteArrayView message, std::string* refusal) {
  Connection connection = connectToInstance(socketPath);
  if (connection.outcome == Connection::Outcome::refused && refusal) *refusal = connection.refusal;
  if (connection.outcome != Connection::Outcome::connected) return false;
  QLocalSocket& socket = *connection.socket;
  socket.write(message.data(), message.size());
  socket.waitForBytesWritten(kConnectTimeoutMs);
  socket.disconnectFromServer();
  return true;
}

// What asking a running instance to show its window came to.
struct ShowRequest {
  enum class Outcome {
    nobodyAnswered,  // no instance listens: this launch may be the one
    answered,        // `text` is what the running instance said (empty: an older build closes without a word)
    refused,         // `text` is why the socket may not be used
  };
  Outcome outcome = Outcome::nobodyAnswered;
  std::string text;
};
ShowRequest askToShow(const QString& socketPath) {
  Connection connection = connectToInstance(socketPath);
  if (connection.outcome == Connection::Outcome::nobodyListens) return {};
  if (connection.outcome == Connection::Outcome::refused) {
    return {ShowRequest::Outcome::refused, std::move(connection.refusal)};
  }
  QLocalSocket& socket = *connection.socket;
  socket.write(kShowMessage.data(), kShowMessage.size());
  socket.waitForBytesWritten(kConnectTimeoutMs);
  QByteArray answer;
  while (answer.size() < kMaxAnswerBytes && socket.state() == QLocalSocket::ConnectedState &&
         socket.waitForReadyRead(kAnswerTimeoutMs)) {
    answer += socket.read(kMaxAnswerBytes - answer.size());
  }
  answer += socket.read(kMaxAnswerBytes - answer.size());
  socket.abort();
  return {ShowRequest::Outcome::answered, answer.toStdString()};
}

// The abstract socket that witnesses a running server beside its lock: named after the lock's
// resolved path (so each lock has its own, however its path is spelt) and the user.
struct WitnessAddress {
  std::string name;
  sockaddr_un address{};
  socklen_t length = 0;
};
WitnessAddress witnessAddress(const std::filesystem::path& lockFile) {
  WitnessAddress witness;
  witness.name = SingleInstance::witnessName(lockFile);
  witness.address.sun_family = AF_UNIX;
  // A leading zero byte puts the name in the abstract namespace: no file, nothing to remove.
  std::memcpy(witness.address.sun_path + 1, witness.name.data(), witness.name.size());
  witness.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + witness.name.size());
  return witness;
}

// What a user can do about a socket folder that may not be used.
std::string folderAdvice(const QString& socketPath) {
  const std::string folder = std::filesystem::path(socketPath.toStdString()).parent_path().string();
  return fmt::format("Set XDG_RUNTIME_DIR to a folder only you can enter, or remove {} (or have its owner remove it)",
                     folder);
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent, std::filesystem::path lockFolder)
    : QObject(parent), socketPath_(std::move(socketPath)), lockFolder_(std::move(lockFolder)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  lockWatch_.setInterval(2000);
  connect(&lockWatch_, &QTimer::timeout, this, &SingleInstance::checkInstanceLock);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // Only this user's own processes are heard.
      if (const std::optional<uid_t> peer = peerUser(*socket); peer != ::getuid()) {
        logger_.warning(fmt::format("Refused a connection from another user (uid {}) on the single-instance socket",
                                    peer ? std::to_string(*peer) : "unknown"));
        socket->abort();
        continue;
      }
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // One short message per connection; anything longer is cut off.
        const QByteArray message = socket->read(64);
        if (message.startsWith(kShowMessage.toByteArray())) {
          logger_.info("Another launch asked to show the main window");
          emit activationRequested();
          const std::string answer = activationAnswer_ ? activationAnswer_() : std::string(kShowingAnswer);
          socket->write(answer.data(), static_cast<qint64>(std::min<std::size_t>(answer.size(), kMaxAnswerBytes)));
        } else if (message.startsWith(kPasswordMessage.toByteArray())) {
          logger_.info("The server password was changed from the command line");
          emit passwordChangeAnnounced();
        }
        socket->disconnectFromServer();
      });
    }
  });
}

QString SingleInstance::defaultSocketPath() {
  // The runtime folder is private to the user; the temporary folder is shared, so the socket's
  // name there says whose it is.
  if (const std::optional<std::filesystem::path> runtime = AppPaths::runtimeDirectory()) {
    return QString::fromStdString((*runtime / "marquelle-server.socket").string());
  }
  const std::filesystem::path folder = AppPaths::temporaryDirectory() / ("marquelle-server-" + std::to_string(::getuid()));
  return QString::fromStdString((folder / "marquelle-server.socket").string());
}

std::string SingleInstance::witnessName(const std::filesystem::path& lockFile) {
  // Named from the folder's resolved path, so that every spelling of one folder ("." or ".." in
  // it, a link to it) finds one witness. The lock file itself is not resolved: a link in its place
  // is never followed.
  std::error_code error;
  std::filesystem::path folder = std::filesystem::weakly_canonical(lockFile.parent_path(), error);
  if (error) folder = std::filesystem::absolute(lockFile.parent_path(), error).lexically_normal();
  const std::string resolved = (folder / lockFile.filename()).string();
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(resolved), QCryptographicHash::Sha256).toHex();
  return fmt::format("marquelle-server-{}-{}", ::getuid(), digest.left(32).toStdString());
}

bool SingleInstance::announcePasswordChange(const QString& socketPath, std::string* refusal) {
  return sendMessage(socketPath, kPasswordMessage, refusal);
}

std::filesystem::path SingleInstance::lockFile() const {
  return (lockFolder_.empty() ? AppPaths::cachesDirectory() : lockFolder_) / "marquelle-server.lock";
}

SingleInstance::InstanceLock SingleInstance::takeInstanceLock(std::string& problem) {
  if (lockDescriptor_ >= 0) return InstanceLock::held;
  const std::filesystem::path file = lockFile();
  const auto unavailable = [&](std::string why) {
    problem = std::move(why);
    return InstanceLock::unavailable;
  };
  try {
    AppPaths::ensureDirectory(file.parent_path());
  } catch (const std::exception& error) {
    return unavailable(fmt::format("its folder {} cannot be made: {}", file.parent_path().string(), error.what()));
  }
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
    const int error = errno;
    ::close(descriptor);
    if (error == EWOULDBLOCK) return InstanceLock::heldByAnother;
    return unavailable(fmt::format("{} cannot be locked: {}", file.string(), std::strerror(error)));
  }
  lockDescriptor_ = descriptor;  // held while the process runs
  return InstanceLock::held;
}

SingleInstance::Witness SingleInstance::takeWitness(std::string& problem) {
  if (witnessDescriptor_ >= 0) return Witness::held;
  const WitnessAddress witness = witnessAddress(lockFile());
  const auto unavailable = [&](std::string why) {
    problem = fmt::format("the instance's witness, the abstract socket @{}, {}", witness.name, why);
    logger_.warning("Cannot use " + problem);
    return Witness::unavailable;
  };
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return unavailable(fmt::format("cannot be made: {}", std::strerror(errno)));
  const auto* address = reinterpret_cast<const sockaddr*>(&witness.address);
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
  const bool known = ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  ::close(probe);
  if (known && credentials.uid == ::getuid()) return Witness::heldByThisUser;
  return unavailable(fmt::format("is held by another user (uid {})",
                                 known ? std::to_string(credentials.uid) : std::string("unknown")));
}

std::string SingleInstance::lockWarning(const std::string& problem) {
  return fmt::format(
      "This server runs without its instance lock: {}. Remove it so that the lock can be made again, then restart "
      "the server.",
      problem);
}

void SingleInstance::checkInstanceLock() {
  if (lockDescriptor_ < 0) return;
  const std::filesystem::path file = lockFile();
  struct stat held {};
  struct stat named {};
  if (::fstat(lockDescriptor_, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    return;
  }
  // Removed or replaced: a lock on a file no path names stops no one. The old one is kept until a
  // new one is held.
  const int old = lockDescriptor_;
  lockDescriptor_ = -1;
  std::string problem;
  const InstanceLock retaken = takeInstanceLock(problem);
  if (retaken == InstanceLock::held) {
    ::close(old);
    lockLossReported_ = false;
    logger_.notice(fmt::format("The instance lock {} was removed or replaced; this server holds it again",
                               file.string()));
    return;
  }
  lockDescriptor_ = old;
  // Held by another: a launch that is finding out whether a server runs; the next check tries again.
  if (retaken == InstanceLock::heldByAnother || lockLossReported_) return;
  lockLossReported_ = true;
  const std::string warning = lockWarning(problem);
  logger_.warning(warning);
  emit instanceLockLost(QString::fromStdString(warning));
}

void SingleInstance::releaseInstanceLock() {
  lockWatch_.stop();
  if (lockDescriptor_ >= 0) ::close(lockDescriptor_);
  lockDescriptor_ = -1;
  delete witnessNotifier_;
  witnessNotifier_ = nullptr;
  if (witnessDescriptor_ >= 0) ::close(witnessDescriptor_);
  witnessDescriptor_ = -1;
}

bool SingleInstance::claim() {
  ShowRequest asked = askToShow(socketPath_);
  if (asked.outcome == ShowRequest::Outcome::answered) {
    runningInstanceAnswer_ = asked.text.empty() ? std::string(kShowingAnswer) : std::move(asked.text);
    return false;
  }
  // The lock in the user's own folder, and its witness, tell whether a server of this user runs
  // when its socket does not answer (or may not be used).
  std::string lockProblem;
  std::string witnessProblem;
  const InstanceLock lock = takeInstanceLock(lockProblem);
  const Witness witness = takeWitness(witnessProblem);
  const bool anotherRuns = lock == InstanceLock::heldByAnother || witness == Witness::heldByThisUser;
  const bool refused = asked.outcome == ShowRequest::Outcome::refused;
  const auto unreachable = [&](std::string answer) {
    releaseInstanceLock();
    runningInstanceUnreachable_ = true;
    runningInstanceAnswer_ = std::move(answer);
    logger_.error(runningInstanceAnswer_.substr(0, runningInstanceAnswer_.size() - 1));
    return false;
  };
  if (refused && anotherRuns) {
    // Nobody trustworthy is there, and this instance cannot safely listen there either.
    return unreachable(
        fmt::format("Marquelle Server is already running, but this launch cannot reach it: {}. {}; then quit the "
                    "running server and start it again.\n",
                    asked.text, folderAdvice(socketPath_)));
  }
  if (anotherRuns) {
    // A server of this user runs but did not answer: one launched at the same moment may not
    // listen yet; one started with another runtime folder listens elsewhere. Its socket is not
    // this launch's to take.
    for (int attempt = 0; attempt < kLockHeldRetries && asked.outcome == ShowRequest::Outcome::nobodyAnswered;
         ++attempt) {
      std::this_thread::sleep_for(kLockHeldRetryDelay);
      asked = askToShow(socketPath_);
    }
    if (asked.outcome == ShowRequest::Outcome::answered) {
      releaseInstanceLock();
      runningInstanceAnswer_ = asked.text.empty() ? std::string(kShowingAnswer) : std::move(asked.text);
      return false;
    }
    return unreachable(fmt::format(
        "Marquelle Server is already running, but this launch cannot reach it: nobody answers at {}. The running "
        "server may have been started with another XDG_RUNTIME_DIR: start this one with the same, or quit the "
        "running server and start it again.\n",
        socketPath_.toStdString()));
  }
  if (lock == InstanceLock::unavailable && witness == Witness::unavailable) {
    // Neither can say that no server runs: starting one could make it the second.
    return unreachable(
        fmt::format("Marquelle Server cannot tell whether it already runs, so it does not start: {}, and {}. Remove "
                    "{} so that the lock can be made again, then start it again.\n",
                    lockProblem, witnessProblem, lockFile().string()));
  }
  const std::string lockWarning = lock == InstanceLock::unavailable ? SingleInstance::lockWarning(lockProblem) : "";
  if (lock == InstanceLock::held) lockWatch_.start();
  if (refused) {
    logger_.warning(asked.text + "; other launches will not find this instance");
    startupWarning_ = fmt::format("Other launches cannot reach this server: {}. {}, then restart the server.",
                                  asked.text, folderAdvice(socketPath_));
    if (!lockWarning.empty()) startupWarning_ += "\n" + lockWarning;
    return true;
  }
  startupWarning_ = lockWarning;
  // Nobody answers: a socket left by a run that ended without cleaning up is removed.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) {
    logger_.warning("Cannot listen for other launches: " + server_.errorString().toStdString());
  }
  return true;
}

SingleInstance::~SingleInstance() { releaseInstanceLock(); }

}  // namespace marquelle
