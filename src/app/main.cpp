#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BuildNumber.h"
#include "app/ApplicationIdentity.h"
#include "app/DisplayChoice.h"
#include "app/SetPasswordCommand.h"
#include "app/SingleInstance.h"
#include "app/TrayIcon.h"
#include "composition/ConnectionFacts.h"
#include "composition/ServerComposition.h"
#include "config/SettingsManager.h"
#include "logging/AppLogger.h"
#include "logging/FileLogWriter.h"
#include "platform/AllocatorArenas.h"
#include "platform/CodeGeneration.h"
#include "platform/CrashReporter.h"
#include "platform/DescriptorLimit.h"
#include "platform/UserDefaults.h"
#include "server/FirewallDiagnostic.h"
#include "server/NetworkingCoordinator.h"
#include "ui/FirewallCheck.h"
#include "ui/MainWindowModel.h"
#include "ui/SymbolImageProvider.h"

Q_IMPORT_QML_PLUGIN(MarquellePlugin)

namespace {

// SIGINT/SIGTERM end the application cleanly: the handler only writes a byte to a socket pair,
// and the event loop quits when it reads it.
int gSignalSockets[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(gSignalSockets[0], &byte, 1);
}

// The status screen's firewall self-check, on the network layer's diagnostic.
class FirewallCheckOnDiagnostic final : public marquelle::ui::FirewallCheck {
 public:
  explicit FirewallCheckOnDiagnostic(std::shared_ptr<marquelle::FirewallDiagnostic> diagnostic)
      : diagnostic_(std::move(diagnostic)) {}
  void start() override { diagnostic_->start(); }
  void stop() override { diagnostic_->stop(); }

 private:
  std::shared_ptr<marquelle::FirewallDiagnostic> diagnostic_;
};

void startCrashReporting() {
  marquelle::CrashReporter::Options options;
  options.endpoint = marquelle::UserDefaults::standard()->stringValue(marquelle::CrashReporter::kEndpointKey).value_or("");
  options.debug = false;
  options.watchdogTerminationTracking = true;
  options.release = MARQUELLE_APP_VERSION " (" MARQUELLE_APP_BUILD ")";
  marquelle::CrashReporter::start(std::move(options));
}

// Sets the server password from standard input and ends (no window, no server).
int runSetPassword(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  auto settings = std::make_shared<marquelle::SettingsManager>();
  return marquelle::SetPasswordCommand::run(
      {}, [&settings](std::string_view password) { return settings->setPassword(password); },
      [] {
        std::string refusal;
        const bool told =
            marquelle::SingleInstance::announcePasswordChange(marquelle::SingleInstance::defaultSocketPath(), &refusal);
        if (!refusal.empty()) std::fprintf(stderr, "%s\n", refusal.c_str());
        return told;
      });
}

// Prints how a client connects once the listeners run (and why they do not, while they fail), so
// an administrator without a window learns the ports, the fingerprint to pin and whether clients
// can log in at all.
void announceConnectionFactsWhenRunning(QApplication& app, marquelle::ServerComposition& composition) {
  auto* timer = new QTimer(&app);
  timer->setInterval(200);
  auto lastFailure = std::make_shared<std::string>();
  QObject::connect(timer, &QTimer::timeout, timer, [timer, &composition, lastFailure] {
    const marquelle::CoordinatorState state = composition.coordinator()->currentState();
    if (state.kind == marquelle::CoordinatorState::Kind::serverFailed && state.message != *lastFailure) {
      *lastFailure = state.message;
      std::printf("The server cannot listen yet: %s It tries again.\n", state.message.c_str());
      std::fflush(stdout);
    }
    if (state.kind != marquelle::CoordinatorState::Kind::serverRunning) return;
    timer->stop();
    timer->deleteLater();
    const std::string summary = marquelle::connectionSummary(
        marquelle::readConnectionFacts(*composition.coordinator(), composition.settingsManager().get()));
    std::fputs(summary.c_str(), stdout);
    std::fflush(stdout);
  });
  timer->start();
}

std::string usageText() {
  return "Usage: marquelle-server [--set-password | --version | --help]\n"
         "\n"
         "Runs Marquelle Server: it indexes the media folders you choose and serves them to Marquelle\n"
         "client apps on the local network. It is administered from its own window; without a display\n"
         "the window runs off screen, the server serves as usual and prints how clients connect (the\n"
         "Status screen's \"Connect a Client\" facts). One server runs per user: launching it again\n"
         "brings the running server's window back.\n"
         "\n"
         "  --set-password  read a new server password from standard input, store it and tell a\n"
         "                  running server to use it\n"
         "  --version       show the version and exit\n"
         "  -h, --help      show this help and exit\n"
         "\n"
         "Settings live in ~/.config/Marquelle/defaults.json, the library and keys in\n"
         "~/.local/share/Marquelle/ and the logs in ~/.cache/Marquelle/Logs/.\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before any thread allocates: glibc reads its arena bound only once, when threads have made the
  // arenas it allows by default, and ignores a bound set after that.
  marquelle::boundAllocatorArenas();
  // While the process has one thread, before any library reads it.
  marquelle::chooseCodeGeneration();
  // Before anything opens a descriptor; said in the log once the logger runs.
  const std::string descriptorLimit = marquelle::raiseDescriptorLimit();

  // The options: everything else is set in the window (or in the settings file).
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(usageText().c_str(), stdout);
      return 0;
    }
    if (std::string_view(argv[i]) == "--version") {
      std::printf("Marquelle Server %s (%s)\n", MARQUELLE_APP_VERSION, MARQUELLE_APP_BUILD);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (marquelle::SetPasswordCommand::kOption == argv[i]) {
      if (argc != 2) {
        std::fprintf(stderr, "Usage: %s %s (the new password is read from standard input)\n", argv[0], argv[i]);
        return 2;
      }
      return runSetPassword(argc, argv);
    }
  }

  // Without a display (a service manager, an SSH session) the window runs off screen: the server
  // is what matters, and Qt would otherwise end the process when it finds no display.
  const std::optional<std::string> offscreenReason = marquelle::DisplayChoice::offscreenReason();
  if (offscreenReason) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  QApplication::setApplicationName("Marquelle Server");
  QApplication::setOrganizationDomain("ostrel.com");
  QApplication::setApplicationVersion(MARQUELLE_APP_VERSION);
  // Its own icon in the title bar, the taskbar and the switcher, and the desktop entry it belongs to.
  marquelle::ApplicationIdentity::apply();
  // Closing the window does not quit: the servers run as long as the application runs.
  app.setQuitOnLastWindowClosed(false);

  // A second launch shows the running server's window and ends, printing what the running server
  // answered (one without a display says so and how clients reach it).
  // One that runs but cannot be reached says so, and why, instead of starting a second server.
  marquelle::SingleInstance instance;
  if (!instance.claim()) {
    const bool unreachable = instance.runningInstanceUnreachable();
    std::fputs(instance.runningInstanceAnswer().c_str(), unreachable ? stderr : stdout);
    return unreachable ? 1 : 0;
  }
  if (!instance.startupWarning().empty()) {
    std::printf("%s\n", instance.startupWarning().c_str());
    std::fflush(stdout);
  }
  // Said where the start-up warning is (the instance logs it itself).
  QObject::connect(&instance, &marquelle::SingleInstance::instanceLockLost, &app, [](const QString& warning) {
    std::printf("%s\n", warning.toStdString().c_str());
    std::fflush(stdout);
  });

  // Termination signals are handled before launching is announced, so a quit that follows the
  // announcement always ends cleanly.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalSockets) == 0) {
    auto* notifier = new QSocketNotifier(gSignalSockets[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
      char byte = 0;
      [[maybe_unused]] auto got = ::read(gSignalSockets[1], &byte, 1);
      QApplication::quit();
    });
    std::signal(SIGINT, onTerminationSignal);
    std::signal(SIGTERM, onTerminationSignal);
  }

  std::printf("Marquelle Server %s is starting (Ctrl-C quits it).\n", MARQUELLE_APP_VERSION);
  std::fflush(stdout);
  startCrashReporting();

  marquelle::AppLogger logger("MarquelleApp");
  logger.info(fmt::format("Marquelle Server {} ({}) starting", MARQUELLE_APP_VERSION, MARQUELLE_APP_BUILD));
  logger.info(descriptorLimit);
  if (offscreenReason) {
    const std::string line =
        fmt::format("The window runs off screen: {}. The server serves clients as usual.", *offscreenReason);
    logger.notice(line);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  // The services belong to the application and live as long as it does, with or without the window.
  marquelle::ServerComposition composition;
  // Once the day log is set up.
  if (!instance.startupWarning().empty()) logger.warning(instance.startupWarning());
  marquelle::ui::MainWindowModel::Options modelOptions;
  modelOptions.firewallCheckFactory = [&composition](std::uint16_t port,
                                                     marquelle::ui::FirewallCheck::WarningCallback onWarningChanged) {
    return std::make_shared<FirewallCheckOnDiagnostic>(marquelle::FirewallDiagnostic::create(
        composition.ioExecutor(), port, std::move(onWarningChanged), marquelle::makeSystemFirewallProbe(), {}));
  };
  marquelle::ui::MainWindowModel model(composition, std::move(modelOptions));

  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.addImageProvider(marquelle::ui::SymbolImageProvider::kProviderId, new marquelle::ui::SymbolImageProvider);
  engine.setInitialProperties({{QStringLiteral("appModel"), QVariant::fromValue(static_cast<QObject*>(&model))}});
  engine.load(QUrl(QStringLiteral("qrc:/Marquelle/Main.qml")));
  if (engine.rootObjects().isEmpty()) {
    logger.error("The main window could not be loaded");
    return 1;
  }

  // Whether a window can be shown decides, not who chose the platform.
  const std::optional<std::string> noWindow =
      marquelle::DisplayChoice::noWindowReason(offscreenReason, QGuiApplication::platformName().toStdString());
  // Off screen no tray ever comes: nothing to show or to watch for.
  std::optional<marquelle::TrayIcon> tray;
  if (!noWindow) {
    tray.emplace();
    QObject::connect(&*tray, &marquelle::TrayIcon::showMainWindowRequested, &model,
                     &marquelle::ui::MainWindowModel::showWindowRequested);
    QObject::connect(&*tray, &marquelle::TrayIcon::quitRequested, &app, &QApplication::quit);
  }
  // Quit from the window (its Quit button and Ctrl+Q): desktops without a tray have no other way.
  QObject::connect(&model, &marquelle::ui::MainWindowModel::quitRequested, &app, &QApplication::quit,
                   Qt::QueuedConnection);
  QObject::connect(&instance, &marquelle::SingleInstance::activationRequested, &model,
                   &marquelle::ui::MainWindowModel::showWindowRequested);
  if (noWindow) {
    // The window runs off screen: nothing a later launch asks for can be shown.
    instance.setActivationAnswer([&composition, reason = *noWindow] {
      return fmt::format(
                 "Marquelle Server is already running without a display ({}), so it has no window to show. "
                 "It serves clients as usual; for its window, quit it (Ctrl-C, or SIGTERM) and start it again "
                 "on a desktop.\n",
                 reason) +
             marquelle::connectionSummary(
                 marquelle::readConnectionFacts(*composition.coordinator(), composition.settingsManager().get()));
    });
  }
  // `--set-password` while the server runs: the new verifier is in the key store.
  QObject::connect(&instance, &marquelle::SingleInstance::passwordChangeAnnounced, &app, [&composition] {
    composition.settingsManager()->reloadPassword();
    std::printf("Server password: %s\n", composition.settingsManager()->isPasswordSet() ? "set" : "none set");
    std::fflush(stdout);
  });

  model.start();
  announceConnectionFactsWhenRunning(app, composition);

  const int status = QApplication::exec();
  // At quit the WebSocket server gets at most one second to close its clients.
  const auto quitStarted = std::chrono::steady_clock::now();
  model.waitForStartup();
  composition.stop(std::chrono::seconds(1));
  logger.info(fmt::format("Marquelle Server stopped ({} ms)", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   std::chrono::steady_clock::now() - quitStarted)
                                                                   .count()));
  marquelle::CrashReporter::stop();
  marquelle::FileLogWriter::shared().flush();
  std::fflush(nullptr);
  // Work the bounded stop did not wait for (a TLS key still being generated on a first start, a
  // playback pipeline still winding down) ends with the process, as on any quit: the process ends
  // here rather than tearing libraries down under threads that are still running.
  ::_exit(status);
}
