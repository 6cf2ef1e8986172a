#include "ScreenTestServices.h"

#include <fstream>

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QTcpServer>

#include "WebSocketTestClient.h"
#include "config/SettingsManager.h"
#include "composition/ServerComposition.h"
#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "logging/LogSubmissionAPIClient.h"
#include "platform/UserDefaults.h"
#include "server/NetworkingCoordinator.h"
#include "support/FakeHttpServer.h"
#include "support/TempHome.h"
#include "ui/MainWindowModel.h"
#include "ui/StatusViewModel.h"

namespace marquelle::testing {

namespace {

class RelayedFirewallCheck : public ui::FirewallCheck {
 public:
  void start() override {}
  void stop() override {}
};

ui::StatusViewModel* statusModel(QObject* object) { return qobject_cast<ui::StatusViewModel*>(object); }

}  // namespace

ScreenTestServices::ScreenTestServices(QObject* parent) : QObject(parent), home_(std::make_unique<TempHome>()) {
  for (const char* scheme : {"mailto", "http", "https"}) QDesktopServices::setUrlHandler(scheme, this, "recordOpenedUrl");
}

ScreenTestServices::~ScreenTestServices() {
  for (const char* scheme : {"mailto", "http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
  clients_.clear();
  fixtures_.clear();
  mainModel_.reset();
  server_.reset();
}

QObject* ScreenTestServices::mainModel() {
  if (!mainModel_) {
    // The server runs on a free port stored as its setting, as a real installation does.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    home_->defaults()->set("com.ostrel.Marquelle.serverPort", port);
    server_ = std::make_unique<ServerComposition>(ServerComposition::Options{.ioThreads = 2, .blockingThreads = 2});
    server_->settingsManager()->setPassword("open sesame");
    mainModel_ = std::make_unique<ui::MainWindowModel>(*server_, ui::MainWindowModel::Options{});
    mainModel_->start();
  }
  return mainModel_.get();
}

QObject* ScreenTestServices::statusFixture() {
  ui::StatusViewModel::Options options;
  options.firewallCheckFactory = [this](std::uint16_t, ui::FirewallCheck::WarningCallback callback) {
    firewallCallback_ = std::move(callback);
    return std::make_shared<RelayedFirewallCheck>();
  };
  fixtures_.push_back(std::make_unique<ui::StatusViewModel>(options));
  fixtures_.back()->startFirewallCheck(18080);
  // Kept here; the scripts only borrow it.
  QQmlEngine::setObjectOwnership(fixtures_.back().get(), QQmlEngine::CppOwnership);
  return fixtures_.back().get();
}

void ScreenTestServices::applyState(QObject* model, const QString& kind, int clients, const QString& message) {
  CoordinatorState state;
  if (kind == "serverRunning") state = CoordinatorState::serverRunning(static_cast<std::size_t>(clients));
  if (kind == "serverStarting") state = CoordinatorState::serverStarting();
  if (kind == "serverFailed") state = CoordinatorState::serverFailed(message.toStdString());
  statusModel(model)->updateState(state);
}

void ScreenTestServices::applyListeners(QObject* model, int runningPort, int tlsClients, int plainClients,
                                        bool plainActive, int plainPort) {
  ui::StatusViewModel::ListenerFacts facts;
  if (runningPort > 0) facts.runningServerPort = static_cast<std::uint16_t>(runningPort);
  facts.tlsClientCount = static_cast<std::size_t>(tlsClients);
  facts.plainClientCount = static_cast<std::size_t>(plainClients);
  facts.plainListenerActive = plainActive;
  if (plainPort > 0) facts.plainListenerPort = static_cast<std::uint16_t>(plainPort);
  statusModel(model)->applyListenerFacts(facts);
}

void ScreenTestServices::applySessions(QObject* model, const QVariantList& rows) {
  std::vector<ui::TranscodingSessionRow> sessions;
  for (const QVariant& value : rows) {
    const QVariantMap map = value.toMap();
    ui::TranscodingSessionRow row;
    row.id = map.value("id").toString().toStdString();
    row.deviceName = map.value("deviceName").toString().toStdString();
    row.directoryPath = map.value("directoryPath").toString().toStdString();
    row.fileName = map.value("fileName").toString().toStdString();
    row.currentPosition = map.value("currentPosition").toDouble();
    row.duration = map.value("duration").toDouble();
    row.codec = map.value("codec").toString().toStdString();
    row.resolution = map.value("resolution").toString().toStdString();
    row.bitrate = map.value("bitrate").toLongLong();
    sessions.push_back(std::move(row));
  }
  ui::StatusViewModel::PassResult pass;
  pass.sessions = std::move(sessions);
  statusModel(model)->applyPass(pass);
}

void ScreenTestServices::applyConnections(QObject* model, const QVariantList& rows) {
  std::vector<ui::SocketConnectionRow> connections;
  for (const QVariant& value : rows) {
    const QVariantMap map = value.toMap();
    ui::SocketConnectionRow row;
    row.id = map.value("id").toString().toStdString();
    row.deviceName = map.value("deviceName").toString().toStdString();
    row.clientAddress = map.value("clientAddress").toString().toStdString();
    row.connectedAt = std::chrono::system_clock::now() - std::chrono::seconds(map.value("secondsAgo").toInt());
    connections.push_back(std::move(row));
  }
  ui::StatusViewModel::PassResult pass;
  pass.connections = std::move(connections);
  statusModel(model)->applyPass(pass);
}

void ScreenTestServices::deliverFirewallWarning(const QVariant& warning) {
  if (!firewallCallback_) return;
  std::optional<std::string> text;
  if (!warning.isNull()) text = warning.toString().toStdString();
  std::thread([callback = firewallCallback_, text] { callback(text); }).join();
}

void ScreenTestServices::setDefault(const QString& key, const QVariant& value) {
  const std::string name = key.toStdString();
  if (value.isNull()) {
    home_->defaults()->remove(name);
  } else if (value.typeId() == QMetaType::Bool) {
    home_->defaults()->set(name, value.toBool());
  } else if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::Double) {
    home_->defaults()->set(name, value.toInt());
  } else {
    home_->defaults()->set(name, value.toString().toStdString());
  }
}

bool ScreenTestServices::connectClient(const QString& deviceName) {
  mainModel();
  const std::optional<std::uint16_t> port = server_->webSocketPort();
  if (!port) return false;
  auto client = std::make_unique<WebSocketTestClient>(*port);
  if (!deviceName.isEmpty()) {
    MessageEnvelope login;
    login.mutable_login_request()->set_password("open sesame");
    login.mutable_login_request()->set_device_name(deviceName.toStdString());
    login.mutable_login_request()->set_device_identifier(deviceName.toStdString() + "-ID");
    if (!client->request(login).login_response().success()) return false;
  }
  clients_.push_back(std::move(client));
  return true;
}

bool ScreenTestServices::clientsStillConnected() {
  for (const auto& client : clients_) {
    MessageEnvelope list;
    list.mutable_list_directory_request()->set_path("/");
    try {
      client->request(list, std::chrono::seconds(5));
    } catch (const std::exception&) {
      return false;
    }
  }
  return !clients_.empty();
}

void ScreenTestServices::startLogService(const QString& referenceId) {
  logService_ = std::make_unique<FakeHttpServer>();
  logService_->on("POST", "/submit-logs",
                  ScriptedResponse::json("{\"referenceId\":\"" + referenceId.toStdString() + "\"}"));
  home_->defaults()->set(LogSubmissionAPIClient::kBaseUrlKey, logService_->baseUrl());
  const std::filesystem::path logs = home_->cacheHome() / "Marquelle" / "Logs";
  FileLogWriter::shared().configure(logs);
  const auto now = std::chrono::system_clock::now();
  std::ofstream(FileLogWriter::dayFile(logs, logformat::dayString(now)), std::ios::app)
      << logformat::timestamp(now) << " [info] [ScreenTest] a line to report\n";
}

QString ScreenTestServices::startTutorialPage() {
  pageServer_ = std::make_unique<FakeHttpServer>();
  pageServer_->on("GET", "/getting-started",
                  ScriptedResponse::bytes("<html><body><h1>Welcome to Marquelle Server</h1><p>Add a folder of films "
                                          "under Locations, then scan it under Library.</p></body></html>",
                                          "text/html"));
  return QString::fromStdString(pageServer_->baseUrl() + "/getting-started");
}

QString ScreenTestServices::clipboardText() const { return QGuiApplication::clipboard()->text(); }

QString ScreenTestServices::screenshotPath(const QString& name) const {
  QString folder = qEnvironmentVariable("MARQUELLE_SCREENSHOT_DIR");
  if (folder.isEmpty()) folder = QDir::currentPath() + "/screenshots";
  QDir().mkpath(folder);
  return folder + "/" + name + ".png";
}

}  // namespace marquelle::testing
