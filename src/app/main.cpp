#include <chrono>
#include <csignal>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QSocketNotifier>
#include <QUrl>

#include <sys/socket.h>
#include <unistd.h>

#include "composition/ServerComposition.h"
#include "logging/AppLogger.h"

namespace {

// SIGINT/SIGTERM end the application cleanly: the handler only writes a byte to a socket pair,
// and the event loop quits when it reads it.
int gSignalSockets[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(gSignalSockets[0], &byte, 1);
}

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName("Marquelle Server");
  QGuiApplication::setOrganizationDomain("ostrel.com");
  // Closing the window does not quit: the servers run as long as the application runs.
  app.setQuitOnLastWindowClosed(false);

  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalSockets) == 0) {
    auto* notifier = new QSocketNotifier(gSignalSockets[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
      char byte = 0;
      [[maybe_unused]] auto got = ::read(gSignalSockets[1], &byte, 1);
      QGuiApplication::quit();
    });
    std::signal(SIGINT, onTerminationSignal);
    std::signal(SIGTERM, onTerminationSignal);
  }

  marquelle::AppLogger logger("MarquelleApp");
  logger.info("Marquelle Server starting");

  QQmlApplicationEngine engine;
  engine.load(QUrl(QStringLiteral("qrc:/Marquelle/qml/Main.qml")));
  if (engine.rootObjects().isEmpty()) {
    logger.error("The main window could not be loaded");
    return 1;
  }
  // The services live as long as the application, with or without the window; the servers start
  // once the window is up.
  marquelle::ServerComposition composition;
  composition.start();

  const int status = QGuiApplication::exec();
  // At quit the WebSocket server gets at most one second to close its clients.
  composition.stop(std::chrono::seconds(1));
  logger.info("Marquelle Server stopped");
  return status;
}
