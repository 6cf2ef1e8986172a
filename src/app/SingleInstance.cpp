#include "app/SingleInstance.h"

#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

bool SingleInstance::announcePasswordChange(const QString& socketPath, std::string* refusal) {
  return sendMessage(socketPath, kPasswordMessage, refusal);
}

SingleInstance::InstanceLock SingleInstance::takeInstanceLock() {
  if (lockDescriptor_ >= 0) return InstanceLock::held;
  std::filesystem::path file;
  try {
    file = AppPaths::ensureDirectory(lockFolder_.empty() ? AppPaths::cachesDirectory() : lockFolder_) /
           "marquelle-server.lock";
  } catch (const std::exception& error) {
    logger_.warning(std::string("Cannot make the instance lock's folder: ") + error.what());
    return InstanceLock::unavailable;
  }
  const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) {
    logger_.warning(fmt::format("Cannot open the instance lock {}: {}", file.string(), std::strerror(errno)));
    return InstanceLock::unavailable;
  }
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(descriptor);
    return error == EWOULDBLOCK ? InstanceLock::heldByAnother : InstanceLock::unavailable;
  }
  lockDescriptor_ = descriptor;  // held while the process runs
  return InstanceLock::held;
}

bool SingleInstance::claim() {
  ShowRequest asked = askToShow(socketPath_);
  if (asked.outcome == ShowRequest::Outcome::answered) {
    runningInstanceAnswer_ = asked.text.empty() ? std::string(kShowingAnswer) : std::move(asked.text);
    return false;
  }
  if (asked.outcome == ShowRequest::Outcome::refused) {
    // Nobody trustworthy is there, and this instance cannot safely listen there either. The lock
    // in the user's own folder still tells whether a server of this user runs.
    if (takeInstanceLock() == InstanceLock::heldByAnother) {
      runningInstanceUnreachable_ = true;
      runningInstanceAnswer_ =
          fmt::format("Marquelle Server is already running, but this launch cannot reach it: {}. {}; then quit the "
                      "running server and start it again.\n",
                      asked.text, folderAdvice(socketPath_));
      logger_.error(runningInstanceAnswer_.substr(0, runningInstanceAnswer_.size() - 1));
      return false;
    }
    logger_.warning(asked.text + "; other launches will not find this instance");
    startupWarning_ = fmt::format("Other launches cannot reach this server: {}. {}, then restart the server.",
                                  asked.text, folderAdvice(socketPath_));
    return true;
  }
  if (takeInstanceLock() == InstanceLock::heldByAnother) {
    // A server of this user runs but did not answer: one launched at the same moment may not
    // listen yet; one started with another runtime folder listens elsewhere. Its socket is not
    // this launch's to take.
    for (int attempt = 0; attempt < kLockHeldRetries && asked.outcome == ShowRequest::Outcome::nobodyAnswered;
         ++attempt) {
      std::this_thread::sleep_for(kLockHeldRetryDelay);
      asked = askToShow(socketPath_);
    }
    if (asked.outcome == ShowRequest::Outcome::answered) {
      runningInstanceAnswer_ = asked.text.empty() ? std::string(kShowingAnswer) : std::move(asked.text);
      return false;
    }
    runningInstanceUnreachable_ = true;
    runningInstanceAnswer_ = fmt::format(
        "Marquelle Server is already running, but this launch cannot reach it: nobody answers at {}. The running "
        "server may have been started with another XDG_RUNTIME_DIR: start this one with the same, or quit the "
        "running server and start it again.\n",
        socketPath_.toStdString());
    logger_.error(runningInstanceAnswer_.substr(0, runningInstanceAnswer_.size() - 1));
    return false;
  }
  // Nobody answers: a socket left by a run that ended without cleaning up is removed.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) {
    logger_.warning("Cannot listen for other launches: " + server_.errorString().toStdString());
  }
  return true;
}

SingleInstance::~SingleInstance() {
  if (lockDescriptor_ >= 0) ::close(lockDescriptor_);
}

}  // namespace marquelle
