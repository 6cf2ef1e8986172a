#include "app/SingleInstance.h"

#include <QLocalSocket>

#include <unistd.h>

#include "platform/AppPaths.h"

namespace marquelle {

namespace {

constexpr int kConnectTimeoutMs = 500;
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
  if (sendMessage(socketPath_, kShowMessage)) return false;
  // Nobody answers: a socket left by a run that ended without cleaning up is removed.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) {
    logger_.warning("Cannot listen for other launches: " + server_.errorString().toStdString());
  }
  return true;
}

}  // namespace marquelle
