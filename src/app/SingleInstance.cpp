#include "app/SingleInstance.h"

#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>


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
    : QObject(parent), socketPath_(std::move(socketPath)), lock_(std::move(lockFolder)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&lock_, &InstanceLock::lost, this, &SingleInstance::instanceLockLost);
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

bool SingleInstance::claim() {
  ShowRequest asked = askToShow(socketPath_);
  if (asked.outcome == ShowRequest::Outcome::answered) {
    runningInstanceAnswer_ = asked.text.empty() ? std::string(kShowingAnswer) : std::move(asked.text);
    return false;
  }
  // The lock in the user's own folder, and its witness, tell whether a server of this user runs
  // when its socket does not answer (or may not be used).
  const InstanceLock::Claim held = lock_.take();
  const bool anotherRuns = held.anotherRuns();
  const bool refused = asked.outcome == ShowRequest::Outcome::refused;
  const auto unreachable = [&](std::string answer) {
    lock_.release();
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
      lock_.release();
      runningInstanceAnswer_ = asked.text.empty() ? std::string(kShowingAnswer) : std::move(asked.text);
      return false;
    }
    return unreachable(fmt::format(
        "Marquelle Server is already running, but this launch cannot reach it: nobody answers at {}. The running "
        "server may have been started with another XDG_RUNTIME_DIR: start this one with the same, or quit the "
        "running server and start it again.\n",
        socketPath_.toStdString()));
  }
  if (held.lock == InstanceLock::Lock::unavailable && held.witness == InstanceLock::Witness::unavailable) {
    // Neither can say that no server runs: starting one could make it the second.
    return unreachable(
        fmt::format("Marquelle Server cannot tell whether it already runs, so it does not start: {}, and {}. Remove "
                    "{} so that the lock can be made again, then start it again.\n",
                    held.lockProblem, held.witnessProblem, lock_.lockFile().string()));
  }
  // Said on standard output and in the day log.
  const std::string lockWarnings = held.warnings();
  lock_.watch();
  if (refused) {
    logger_.warning(asked.text + "; other launches will not find this instance");
    startupWarning_ = fmt::format("Other launches cannot reach this server: {}. {}, then restart the server.",
                                  asked.text, folderAdvice(socketPath_));
    if (!lockWarnings.empty()) startupWarning_ += "\n" + lockWarnings;
    return true;
  }
  startupWarning_ = lockWarnings;
  // Nobody answers: a socket left by a run that ended without cleaning up is removed.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) {
    logger_.warning("Cannot listen for other launches: " + server_.errorString().toStdString());
  }
  return true;
}

SingleInstance::~SingleInstance() { lock_.release(); }

}  // namespace marquelle
