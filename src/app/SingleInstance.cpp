#include "app/SingleInstance.h"

#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "platform/AppPaths.h"
#include "platform/PrivateFolder.h"

namespace marquelle {

namespace {

constexpr int kConnectTimeoutMs = 500;
// The running instance answers at once; it may first have to read its connection facts.
constexpr int kAnswerTimeoutMs = 5000;
constexpr qint64 kMaxAnswerBytes = 16 * 1024;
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

// Connects to the instance at `socketPath`. None when nobody answers; a refusal when the folder is
// not private or the listener is another user's (then nothing has been sent).
struct Connection {
  std::unique_ptr<QLocalSocket> socket;
  std::string refusal;
};
std::optional<Connection> connectToInstance(const QString& socketPath) {
  if (std::optional<std::string> unsafe = unsafeFolder(socketPath)) return Connection{nullptr, *unsafe};
  auto socket = std::make_unique<QLocalSocket>();
  socket->connectToServer(socketPath);
  if (!socket->waitForConnected(kConnectTimeoutMs)) return std::nullopt;
  const std::optional<uid_t> peer = peerUser(*socket);
  if (peer != ::getuid()) {
    socket->abort();
    return Connection{nullptr, fmt::format("The socket {} is held by another user (uid {}): it is not told anything",
                                           socketPath.toStdString(), peer ? std::to_string(*peer) : "unknown")};
  }
  return Connection{std::move(socket), {}};
}

// Sends one message to a running instance; false when none answers or it was refused.
bool sendMessage(const QString& socketPath, QByteArrayView message, std::string* refusal) {
  std::optional<Connection> connection = connectToInstance(socketPath);
  if (!connection) return false;
  if (!connection->socket) {
    if (refusal) *refusal = connection->refusal;
    return false;
  }
  QLocalSocket& socket = *connection->socket;
  socket.write(message.data(), message.size());
  socket.waitForBytesWritten(kConnectTimeoutMs);
  socket.disconnectFromServer();
  return true;
}

// Asks a running instance to show its window and gives what it answers (empty when it answers
// nothing: an instance of an older build closes without a word); none when no instance answers.
// A connection that was refused gives its refusal instead.
std::optional<std::variant<std::string, Connection>> askToShow(const QString& socketPath) {
  std::optional<Connection> connection = connectToInstance(socketPath);
  if (!connection) return std::nullopt;
  if (!connection->socket) return std::move(*connection);
  QLocalSocket& socket = *connection->socket;
  socket.write(kShowMessage.data(), kShowMessage.size());
  socket.waitForBytesWritten(kConnectTimeoutMs);
  QByteArray answer;
  while (answer.size() < kMaxAnswerBytes && socket.state() == QLocalSocket::ConnectedState &&
         socket.waitForReadyRead(kAnswerTimeoutMs)) {
    answer += socket.read(kMaxAnswerBytes - answer.size());
  }
  answer += socket.read(kMaxAnswerBytes - answer.size());
  socket.abort();
  return answer.toStdString();
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {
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

bool SingleInstance::claim() {
  if (auto answered = askToShow(socketPath_)) {
    if (auto* refused = std::get_if<Connection>(&*answered)) {
      // Nobody trustworthy is there, and this instance cannot safely listen there either.
      logger_.warning(refused->refusal + "; other launches will not find this instance");
      return true;
    }
    std::string& answer = std::get<std::string>(*answered);
    runningInstanceAnswer_ = answer.empty() ? std::string(kShowingAnswer) : std::move(answer);
    return false;
  }
  // Nobody answers: a socket left by a run that ended without cleaning up is removed.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) {
    logger_.warning("Cannot listen for other launches: " + server_.errorString().toStdString());
  }
  return true;
}

}  // namespace marquelle
