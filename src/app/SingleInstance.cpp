#include "app/SingleInstance.h"

#include <QLocalSocket>

#include <algorithm>
#include <optional>

#include <unistd.h>

#include "platform/AppPaths.h"

namespace marquelle {

namespace {

constexpr int kConnectTimeoutMs = 500;
// The running instance answers at once; it may first have to read its connection facts.
constexpr int kAnswerTimeoutMs = 5000;
constexpr qint64 kMaxAnswerBytes = 16 * 1024;
constexpr QByteArrayView kShowMessage = "show\n";
constexpr QByteArrayView kPasswordMessage = "password\n";

// Sends one message to a running instance; false when none answers.
bool sendMessage(const QString& socketPath, QByteArrayView message) {
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  socket.write(message.data(), message.size());
  socket.waitForBytesWritten(kConnectTimeoutMs);
  socket.disconnectFromServer();
  return true;
}

// Asks a running instance to show its window and gives what it answers (empty when it answers
// nothing: an instance of an older build closes without a word); none when no instance answers.
std::optional<std::string> askToShow(const QString& socketPath) {
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return std::nullopt;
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
  const std::string path =
      (AppPaths::temporaryDirectory() / ("marquelle-server-" + std::to_string(::getuid()) + ".socket")).string();
  return QString::fromStdString(path);
}

bool SingleInstance::announcePasswordChange(const QString& socketPath) {
  return sendMessage(socketPath, kPasswordMessage);
}

bool SingleInstance::claim() {
  if (std::optional<std::string> answer = askToShow(socketPath_)) {
    runningInstanceAnswer_ = answer->empty() ? std::string(kShowingAnswer) : std::move(*answer);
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
