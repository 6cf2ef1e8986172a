/*
 * Lets the QML screen tests drive a real server and its window models, and stage what they show.
 * mainModel() starts the server on first need; the methods that use clients, the library or
 * providers go through it, directly or by webSocketPort(), viewer() or startedStore(). Status
 * fixtures stand apart from that server and are fed made-up rows through the apply methods. Test
 * clients, players, fake HTTP servers and the threads holding database transactions live in
 * members until the destructor, which ends those that use the server before the server itself.
 */
#include "ScreenTestServices.h"

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <QClipboard>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "WebSocketTestClient.h"
#include "config/LocationsManager.h"
#include "config/SettingsManager.h"
#include "composition/ServerComposition.h"
#include "logging/FileLogWriter.h"
#include "logging/LogFormat.h"
#include "logging/LogSubmissionAPIClient.h"
#include "platform/Random.h"
#include "platform/UserDefaults.h"
#include "providers/ProviderManager.h"
#include "library/LibraryScanner.h"
#include "maintenance/LibraryCleaner.h"
#include "maintenance/LibraryValidator.h"
#include "server/NetworkingCoordinator.h"
#include "store/SQLiteDataStore.h"
#include "support/FakeHttpServer.h"
#include "support/MediaFixtures.h"
#include "support/TempHome.h"
#include "ui/MainWindowModel.h"
#include "ui/StatusViewModel.h"

namespace marquelle::testing {

namespace {

// Stands in for the real check and does nothing by itself: the outcome comes from the test,
// through the callback statusFixture() keeps and deliverFirewallWarning() calls.
class RelayedFirewallCheck : public ui::FirewallCheck {
 public:
  void start() override {}
  void stop() override {}
};

// An object of another type gives null, so the apply methods need a model that really is a
// StatusViewModel.
ui::StatusViewModel* statusModel(QObject* object) { return qobject_cast<ui::StatusViewModel*>(object); }

}  // namespace

ScreenTestServices::ScreenTestServices(QObject* parent) : QObject(parent), home_(std::make_unique<TempHome>()) {
  // Url handlers belong to the whole process. While these are set, a link the app opens goes to
  // recordOpenedUrl and no browser or mail program starts; the destructor takes them back.
  for (const char* scheme : {"mailto", "http", "https"}) QDesktopServices::setUrlHandler(scheme, this, "recordOpenedUrl");
}

// A playing client: its connection and the thread that keeps reading what the server pushes.
struct ScreenTestServices::Player {
  std::unique_ptr<WebSocketTestClient> client;
  std::atomic<bool> stopping{false};
  std::thread reader;
  ~Player() {
    // The reader sees the flag once its current receive ends, so joining can take about the 500 ms
    // of that wait. The join must come before the members go: the thread uses the client, and
    // destroying a thread that is still joinable ends the process.
    stopping = true;
    if (reader.joinable()) reader.join();
  }
};

// The order matters. Held transactions are released first, so that nothing waits on the database
// during shutdown. Then the clients go, with each player's reader joined, then the models, and the
// server last, because mainModel_ was built on a reference to it.
ScreenTestServices::~ScreenTestServices() {
  holdLibraryWrites(false);
  holdLibraryReads(false);
  for (const char* scheme : {"mailto", "http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
  players_.clear();
  clients_.clear();
  viewer_.reset();
  fixtures_.clear();
  mainModel_.reset();
  server_.reset();
}

// Starts the server and its window model on the first call and gives the same model afterwards, so
// other methods call it just to make sure server_ exists. The pointer is borrowed; mainModel_
// keeps the object.
QObject* ScreenTestServices::mainModel() {
  if (!mainModel_) {
    // The server runs on a free port stored as its setting, as a real installation does.
    QTcpServer probe;
    // Port 0 asks the system to pick a free port. The probe is closed before the server is made,
    // since two listeners can't share the port.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    // Stored before the server is composed, so the setting is in place whenever the server reads
    // it.
    home_->defaults()->set("com.ostrel.Marquelle.serverPort", port);
    server_ = std::make_unique<ServerComposition>(ServerComposition::Options{.ioThreads = 2, .blockingThreads = 2});
    // The same password is written into the logins of connectClient(), startPlayback() and
    // viewer(); change them together.
    server_->settingsManager()->setPassword("open sesame");
    mainModel_ = std::make_unique<ui::MainWindowModel>(*server_, ui::MainWindowModel::Options{});
    mainModel_->start();
  }
  return mainModel_.get();
}

void ScreenTestServices::setServerPassword(const QString& password) {
  // The server must exist first: creating it sets its own password, which would replace one set
  // earlier.
  mainModel();
  server_->settingsManager()->setPassword(password.toStdString());
}

// Makes a status model with no server behind it, for the apply methods to fill. Each call adds
// another to fixtures_, and earlier ones stay valid until the destructor.
QObject* ScreenTestServices::statusFixture() {
  ui::StatusViewModel::Options options;
  options.firewallCheckFactory = [this](std::uint16_t, ui::FirewallCheck::WarningCallback callback) {
    // There is one slot for the callback, so a check made for a later fixture replaces it and
    // deliverFirewallWarning() then reaches that later fixture.
    firewallCallback_ = std::move(callback);
    return std::make_shared<RelayedFirewallCheck>();
  };
  fixtures_.push_back(std::make_unique<ui::StatusViewModel>(options));
  fixtures_.back()->startFirewallCheck(18080);
  // Kept here; the scripts only borrow it.
  QQmlEngine::setObjectOwnership(fixtures_.back().get(), QQmlEngine::CppOwnership);
  return fixtures_.back().get();
}

// Turns a name from the script into a coordinator state. `clients` counts for "serverRunning"
// alone and `message` for "serverFailed" alone; an unknown kind leaves the default state, which is
// applied all the same.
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
  // Zero or a negative port means "none" and leaves the field as ListenerFacts sets it up;
  // plainPort below works the same way. So 0 gives no running port, while 8080 is passed on.
  if (runningPort > 0) facts.runningServerPort = static_cast<std::uint16_t>(runningPort);
  facts.tlsClientCount = static_cast<std::size_t>(tlsClients);
  facts.plainClientCount = static_cast<std::size_t>(plainClients);
  facts.plainListenerActive = plainActive;
  if (plainPort > 0) facts.plainListenerPort = static_cast<std::uint16_t>(plainPort);
  statusModel(model)->applyListenerFacts(facts);
}

// Hands the model a pass result made from script maps, as if a refresh had found these sessions. A
// key missing from a map gives an empty string or 0, so a test names just the fields it looks at.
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
  // Sessions alone are filled in here, and connections alone in applyConnections(); the rest of
  // the pass keeps its defaults.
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
    // The script gives an age instead of a time: secondsAgo 90 makes a connection that began a
    // minute and a half before this call.
    row.connectedAt = std::chrono::system_clock::now() - std::chrono::seconds(map.value("secondsAgo").toInt());
    connections.push_back(std::move(row));
  }
  ui::StatusViewModel::PassResult pass;
  pass.connections = std::move(connections);
  statusModel(model)->applyPass(pass);
}

// Plays the part of the firewall check reporting back. A null warning becomes an empty optional,
// which is distinct from an empty text. Without a fixture whose check was started there is no
// callback, and the call does nothing.
void ScreenTestServices::deliverFirewallWarning(const QVariant& warning) {
  if (!firewallCallback_) return;
  std::optional<std::string> text;
  if (!warning.isNull()) text = warning.toString().toStdString();
  // The callback runs on a thread other than the caller's, so the model is exercised with a report
  // from outside the GUI thread. The join means the callback has returned by the time the script
  // goes on.
  std::thread([callback = firewallCallback_, text] { callback(text); }).join();
}

// The system picks the port, and the probe lets go of it on return so that the caller can listen
// there.
int ScreenTestServices::freePort() const {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

bool ScreenTestServices::acceptsConnections(int port) const {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  // A refusal on loopback comes at once; the wait only bounds a stuck connect.
  return socket.waitForConnected(30000);
}

void ScreenTestServices::setDefault(const QString& key, const QVariant& value) {
  const std::string name = key.toStdString();
  // Null removes the key, so a test can return a setting to "not stored". Script numbers may
  // arrive as int or double; both are stored as int, and whatever is not a bool or number is
  // stored as text.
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

// Gives the listener's port, starting the server if need be, or nothing if no port appears within
// two minutes.
std::optional<std::uint16_t> ScreenTestServices::webSocketPort() {
  mainModel();
  // The listener starts after the window's services: a test that gets here quickly waits for it.
  std::optional<std::uint16_t> port = server_->webSocketPort();
  // Each round handles waiting events for up to 50 ms and then sleeps 20 ms, so the GUI thread
  // stays responsive during the wait. Blocking here would hold up any start-up work that needs
  // this thread.
  for (QDeadlineTimer cap(std::chrono::minutes(2)); !port && !cap.hasExpired(); port = server_->webSocketPort()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return port;
}

// Opens a connection that stays up in clients_ until the destructor. An empty device name skips
// the login and leaves the client connected but unauthenticated. A refused login gives false, and
// that client is dropped.
bool ScreenTestServices::connectClient(const QString& deviceName) {
  const std::optional<std::uint16_t> port = webSocketPort();
  if (!port) return false;
  auto client = std::make_unique<WebSocketTestClient>(*port);
  if (!deviceName.isEmpty()) {
    MessageEnvelope login;
    login.mutable_login_request()->set_password("open sesame");
    login.mutable_login_request()->set_device_name(deviceName.toStdString());
    // The identifier is derived from the name, "Kitchen" giving "Kitchen-ID", so the same name
    // counts as the same device on each connection.
    login.mutable_login_request()->set_device_identifier(deviceName.toStdString() + "-ID");
    if (!client->request(login).login_response().success()) return false;
  }
  clients_.push_back(std::move(client));
  return true;
}

// Logs in a client, starts the film and keeps reading so that the playback goes on. Returns the
// session id, or an empty string if there is no port, the login is refused or the server answers
// with an error.
QString ScreenTestServices::startPlayback(const QString& deviceName) {
  const std::optional<std::uint16_t> port = webSocketPort();
  if (!port) return {};
  const std::filesystem::path film = mediaFixture(
      "status-film-320x240-30s.mp4", videoTestSource(30, 320, 240, 15, "ball") + " ! " + h264Encoder(15) +
                                         " ! mux.  " + audioTestSource(30, 48000, 2) +
                                         " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux");
  const std::filesystem::path media = home_->root() / "Media";
  std::filesystem::create_directories(media);
  // A copy left by an earlier call is kept, as another player may be reading it. The error code
  // makes this overload report a failure there and not throw.
  std::error_code exists;
  std::filesystem::copy_file(film, media / "film.mp4", std::filesystem::copy_options::skip_existing, exists);
  server_->locationsManager()->addLocation(media.string());

  auto player = std::make_unique<Player>();
  player->client = std::make_unique<WebSocketTestClient>(*port);
  MessageEnvelope login;
  login.mutable_login_request()->set_password("open sesame");
  login.mutable_login_request()->set_device_name(deviceName.toStdString());
  login.mutable_login_request()->set_device_identifier(deviceName.toStdString() + "-ID");
  if (!player->client->request(login).login_response().success()) return {};
  MessageEnvelope start;
  // A virtual path: the location added above is the folder "Media", and its name is the first part
  // of the path.
  start.mutable_start_playback_request()->set_path("/Media/film.mp4");
  start.mutable_start_playback_request()->set_subtitle_track_index(-1);
  start.set_request_id("start");
  start.set_message_type(MESSAGE_TYPE_CONTROL_REQUEST);
  // Sent without waiting for the matching answer, because the server may push other messages
  // first. The loop below passes over those, up to 200 messages, until the playback response
  // comes.
  player->client->send(start);
  std::string sessionID;
  for (int i = 0; i < 200 && sessionID.empty(); ++i) {
    const MessageEnvelope answer = player->client->receive(std::chrono::seconds(20));
    if (answer.has_start_playback_response()) {
      if (!answer.start_playback_response().error_message().empty()) return {};
      sessionID = answer.start_playback_response().session_id();
    }
  }
  // The plain pointer stays good after the unique_ptr moves into players_, since the Player itself
  // doesn't move, and ~Player joins the thread before the object goes.
  Player* reading = player.get();
  // Started after the session id has been read, so two threads never receive on this client at
  // once.
  player->reader = std::thread([reading] {
    while (!reading->stopping) {
      try {
        reading->client->receive(std::chrono::milliseconds(500));
      } catch (const std::exception&) {
        // Nothing within the wait (or the stream ended): look at the flag again.
      }
    }
  });
  players_.push_back(std::move(player));
  return QString::fromStdString(sessionID);
}

// Asks each client of connectClient() for a directory listing; any answer counts, whatever it
// says, and an exception or 5 seconds of silence means the connection is gone. With no clients the
// result is false, so a test can't pass by having connected none.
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

// The one logged-in client that the served methods share, made on first use. Throws if there is no
// port or the login is refused; both callers call it inside their try block and turn that into an
// "error" entry.
WebSocketTestClient& ScreenTestServices::viewer() {
  mainModel();
  if (!viewer_) {
    const std::optional<std::uint16_t> port = webSocketPort();
    if (!port) throw std::runtime_error("the server has no WebSocket port");
    auto client = std::make_unique<WebSocketTestClient>(*port);
    MessageEnvelope login;
    login.mutable_login_request()->set_password("open sesame");
    login.mutable_login_request()->set_device_name("Channel Viewer");
    login.mutable_login_request()->set_device_identifier("Channel-Viewer-ID");
    if (!client->request(login).login_response().success()) throw std::runtime_error("the viewer was refused");
    // Kept only after the login succeeded, so a failed attempt leaves viewer_ empty and the next
    // call tries again.
    viewer_ = std::move(client);
  }
  return *viewer_;
}

// Asks the server, as a client would, for the channel's programme of the next 24 hours. The map
// has both "error" and "items" even when no answer came, so scripts can read them without
// checking.
QVariantMap ScreenTestServices::servedProgramme(const QString& channelId) {
  // Seconds with a fraction: 1700000000500 ms becomes 1700000000.5. Adding 86400 below then moves
  // the end one day on.
  const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000;
  MessageEnvelope request;
  request.mutable_get_channel_program_request()->set_channel_id(channelId.toStdString());
  request.mutable_get_channel_program_request()->set_start_time(now);
  request.mutable_get_channel_program_request()->set_end_time(now + 86400);
  GetChannelProgramResponse response;
  try {
    response = viewer().request(request).get_channel_program_response();
  } catch (const std::exception& failure) {
    return {{"error", QStringLiteral("no answer: ") + QString::fromUtf8(failure.what())}, {"items", QVariantList{}}};
  }
  QVariantList items;
  for (const ChannelProgramItem& item : response.items()) {
    items << QVariantMap{{"title", QString::fromStdString(item.title())},
                         {"mediaType", QString::fromStdString(item.media_type())},
                         {"mediaId", QVariant::fromValue<qint64>(item.media_id())},
                         {"artistName", QString::fromStdString(item.artist_name())},
                         {"albumTitle", QString::fromStdString(item.album_title())}};
  }
  return {{"error", QString::fromStdString(response.error_message())}, {"items", items}};
}

// Like servedProgramme(), but for what the channel plays now. When no answer came the map holds
// "error" alone, and the other keys are undefined to the script.
QVariantMap ScreenTestServices::servedCurrent(const QString& channelId) {
  MessageEnvelope request;
  request.mutable_get_channel_current_request()->set_channel_id(channelId.toStdString());
  GetChannelCurrentResponse response;
  try {
    response = viewer().request(request).get_channel_current_response();
  } catch (const std::exception& failure) {
    return {{"error", QStringLiteral("no answer: ") + QString::fromUtf8(failure.what())}};
  }
  return {{"error", QString::fromStdString(response.error_message())},
          {"filePath", QString::fromStdString(response.file_path())},
          {"title", QString::fromStdString(response.title())},
          {"mediaType", QString::fromStdString(response.media_type())}};
}

// Sets up a log submission against a local server that answers with the given reference id. The
// base URL goes into the settings, and the log writer is pointed at the temporary home so that
// real logs stay out of it.
void ScreenTestServices::startLogService(const QString& referenceId) {
  logService_ = std::make_unique<FakeHttpServer>();
  logService_->on("POST", "/submit-logs",
                  ScriptedResponse::json("{\"referenceId\":\"" + referenceId.toStdString() + "\"}"));
  home_->defaults()->set(LogSubmissionAPIClient::kBaseUrlKey, logService_->baseUrl());
  const std::filesystem::path logs = home_->cacheHome() / "Marquelle" / "Logs";
  FileLogWriter::shared().configure(logs);
  // One moment both names the day's file and stamps the line, so the two agree even around
  // midnight. The line is appended, leaving anything already logged that day.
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

// Tells on which thread the item's window announces its frames: "gui", "another thread", or "no
// frame" if none came in time. Call it on the GUI thread, which it takes as the one to compare
// with.
QString ScreenTestServices::frameSignalThread(QQuickItem* item, int timeoutMs) {
  QQuickWindow* window = item ? item->window() : nullptr;
  if (!window) return QStringLiteral("no window");
  // The watcher's state outlives the connection: a render thread may still be calling it when
  // the wait below has given up.
  struct Seen {
    std::atomic<int> frames{0};
    std::atomic<bool> elsewhere{false};
  };
  auto seen = std::make_shared<Seen>();
  QThread* const gui = QThread::currentThread();
  const QMetaObject::Connection connection = QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [seen, gui] {
        // Set before the count goes up, so the waiting loop, once it sees a frame, also sees where
        // that frame came from. The direct connection runs this on the emitting thread; a queued
        // one would run it on the window's thread and hide the difference.
        if (QThread::currentThread() != gui) seen->elsewhere = true;
        ++seen->frames;
      },
      Qt::DirectConnection);
  const QDeadlineTimer deadline(timeoutMs);
  while (seen->frames == 0 && !deadline.hasExpired()) {
    // An idle scene draws nothing, so each round asks for a new frame.
    window->update();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  QObject::disconnect(connection);
  if (seen->frames == 0) return QStringLiteral("no frame");
  return seen->elsewhere ? QStringLiteral("another thread") : QStringLiteral("gui");
}

QString ScreenTestServices::clipboardText() const { return QGuiApplication::clipboard()->text(); }

// The folder is created here, because saving an image doesn't create missing folders.
QString ScreenTestServices::screenshotPath(const QString& name) const {
  QString folder = qEnvironmentVariable("MARQUELLE_SCREENSHOT_DIR");
  if (folder.isEmpty()) folder = QDir::currentPath() + "/screenshots";
  QDir().mkpath(folder);
  return folder + "/" + name + ".png";
}

// Makes the folder, with any missing parents, under the temporary home and returns the full path,
// which is the form addFilm() and addPlayableFilm() take.
QString ScreenTestServices::makeFolder(const QString& relativePath) {
  const std::filesystem::path folder = home_->root() / relativePath.toStdString();
  std::filesystem::create_directories(folder);
  return QString::fromStdString(folder.string());
}

// Puts a short silent film into an existing folder, replacing a file of that name. It suits scans;
// addPlayableFilm() gives a 30-second one with sound, from the same fixture startPlayback() uses.
void ScreenTestServices::addFilm(const QString& folder, const QString& fileName) {
  const std::filesystem::path film =
      mediaFixture("library-film-160x120-2s.mp4", videoTestSource(2, 160, 120, 10, "ball") + " ! " + h264Encoder(10) +
                                                       " ! mp4mux");
  std::filesystem::copy_file(film, std::filesystem::path(folder.toStdString()) / fileName.toStdString(),
                             std::filesystem::copy_options::overwrite_existing);
}

void ScreenTestServices::addPlayableFilm(const QString& folder, const QString& fileName) {
  const std::filesystem::path film = mediaFixture(
      "status-film-320x240-30s.mp4", videoTestSource(30, 320, 240, 15, "ball") + " ! " + h264Encoder(15) +
                                         " ! mux.  " + audioTestSource(30, 48000, 2) +
                                         " ! audioconvert ! avenc_aac ! aacparse ! mux.  mp4mux name=mux");
  std::filesystem::copy_file(film, std::filesystem::path(folder.toStdString()) / fileName.toStdString(),
                             std::filesystem::copy_options::overwrite_existing);
}

void ScreenTestServices::corruptFile(const QString& path) {
  std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
  // A fixed pattern, the same on every run: the first bytes are 11, 48 and 85, and it repeats
  // after 256. Opening with trunc has already dropped the old content, so nothing of the media
  // file remains.
  for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 37 + 11) & 0xff));
}

void ScreenTestServices::removeFile(const QString& path) { std::filesystem::remove(path.toStdString()); }

// Waits for the server's start-up and gives its library store. On failure it reports through
// fail() and returns null, so callers must check the result and stop.
SQLiteDataStore* ScreenTestServices::startedStore() {
  mainModel();
  mainModel_->waitForStartup();
  if (!server_->dataStore()) fail(QStringLiteral("the server's start-up did not open the library store"));
  return server_->dataStore().get();
}

// throwError() just marks the exception for the script; the C++ code runs on, and the caller has
// to return by itself. Without an engine there is no script to tell, so the process ends.
void ScreenTestServices::fail(const QString& message) {
  if (scriptEngine_) {
    scriptEngine_->throwError(message);
  } else {
    qFatal("%s", qPrintable(message));
  }
}

QStringList ScreenTestServices::storedFilePaths() {
  QStringList paths;
  SQLiteDataStore* const store = startedStore();
  if (!store) return paths;
  for (const auto& file : store->read().getAllFiles()) paths.append(QString::fromStdString(file.path));
  // Sorted so that tests can compare the list without depending on the order of the rows.
  paths.sort();
  return paths;
}

// Adds a database record without a file on disk, as a test needs for an entry whose file is gone.
void ScreenTestServices::addFileRecord(const QString& virtualPath) {
  SQLiteDataStore* const store = startedStore();
  if (!store) return;
  MediaFile file;
  file.path = virtualPath.toStdString();
  file.createdAt = file.updatedAt = timestampNow();
  store->write().createOrGetFile(file);
}

void ScreenTestServices::addFilmRecord(const QString& virtualPath, const QString& title) {
  SQLiteDataStore* const store = startedStore();
  if (!store) return;
  MediaFile file;
  file.path = virtualPath.toStdString();
  file.createdAt = file.updatedAt = timestampNow();
  Movie movie;
  movie.title = title.toStdString();
  movie.createdAt = movie.updatedAt = timestampNow();
  auto write = store->write();
  // One transaction, so the film, the file and the link between them appear together or not at
  // all. The two create calls are arguments of one call and may run in either order.
  write.atomically([&] { write.linkMovieToFile(*write.createMovie(movie).id, *write.createOrGetFile(file).id); });
}

void ScreenTestServices::addSongRecord(const QString& virtualPath, const QString& artist, const QString& album,
                                       const QString& title) {
  SQLiteDataStore* const store = startedStore();
  if (!store) return;
  const Timestamp now = timestampNow();
  MediaFile file;
  file.path = virtualPath.toStdString();
  file.createdAt = file.updatedAt = now;
  auto write = store->write();
  write.atomically([&] {
    // Artist and album are looked up before being created, so songs added under the same names
    // share one artist and one album. The album is searched within the artist, so equal titles by
    // two artists stay apart.
    std::optional<Artist> singer = write.findArtistByName(artist.toStdString());
    if (!singer) {
      singer = write.createArtist(Artist{std::nullopt, artist.toStdString(), std::nullopt, std::nullopt, now, now});
    }
    std::optional<Album> record = write.findAlbumByArtistAndTitle(*singer->id, album.toStdString());
    if (!record) {
      record = write.createAlbum(
          Album{std::nullopt, album.toStdString(), *singer->id, std::nullopt, std::nullopt, std::nullopt, now, now});
    }
    const Song song = write.createSong(
        Song{std::nullopt, title.toStdString(), *record->id, *singer->id, std::nullopt, std::nullopt, 1.0, now, now});
    write.linkSongToFile(*song.id, *write.createOrGetFile(file).id);
  });
}

// Imitates a full disk by capping how large a file this process may write. The cap covers the
// whole process, database and logs included, until fillDisk(false) lifts it.
void ScreenTestServices::fillDisk(bool full) {
  static rlimit unlimited{};
  static bool capped = false;
  // A repeated call changes nothing. Otherwise a second fillDisk(true) would save the one-byte cap
  // as the limit to restore.
  if (full == capped) return;
  capped = full;
  if (full) {
    getrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, SIG_IGN);  // a refused write fails with EFBIG instead of ending the process
    rlimit oneByte = unlimited;
    // The soft limit alone is lowered. The hard limit stays as found, since an ordinary process
    // can't raise it again.
    oneByte.rlim_cur = 1;
    setrlimit(RLIMIT_FSIZE, &oneByte);
  } else {
    setrlimit(RLIMIT_FSIZE, &unlimited);
  }
}

// Ends a hold and returns once its threads have finished, and with them their transactions. With
// no thread running it does nothing more than clear the flag.
void ScreenTestServices::endHold(bool& holding, std::vector<std::thread*> holders) {
  {
    // The flag changes under the mutex so that a holder can't check it, miss the notification and
    // then sleep on. The lock is released before the joins, because a waking holder needs the
    // mutex to finish.
    std::lock_guard lock(holdMutex_);
    holding = false;
  }
  holdChanged_.notify_all();
  for (std::thread* holder : holders) {
    if (holder->joinable()) holder->join();
  }
}

// Keeps a write transaction open on another thread, so that other writers must wait. Asking again
// while a holder exists has no effect; release it first.
void ScreenTestServices::holdLibraryWrites(bool hold) {
  if (!hold) return endHold(holdingWrites_, {&writeHolder_});
  if (!startedStore() || writeHolder_.joinable()) return;
  // Set before the thread starts; otherwise the holder would find the flag false and let go at
  // once.
  holdingWrites_ = true;
  std::promise<void> held;
  std::future<void> holding = held.get_future();
  writeHolder_ = std::thread([this, store = server_->dataStore(), held = std::move(held)]() mutable {
    WriteTransaction write = store->write();
    // Signalled once the transaction is open. The caller waits for this below, so the hold is in
    // force when the method returns.
    held.set_value();
    std::unique_lock lock(holdMutex_);
    // The time limit frees the database even if a test never releases the hold. The thread still
    // has to be joined through holdLibraryWrites(false) before a new hold can begin.
    holdChanged_.wait_for(lock, std::chrono::seconds(30), [this] { return !holdingWrites_; });
  });
  holding.wait();
}

void ScreenTestServices::holdLibraryReads(bool hold) {
  if (!hold) {
    std::vector<std::thread*> holders;
    for (std::thread& holder : readHolders_) holders.push_back(&holder);
    endHold(holdingReads_, holders);
    // Cleared after endHold() has joined the threads, as destroying a joinable thread ends the
    // process. The empty list also lets a new hold begin.
    readHolders_.clear();
    return;
  }
  if (!startedStore() || !readHolders_.empty()) return;
  holdingReads_ = true;
  // One read each, on threads of their own: a thread's second read shares its first's connection.
  auto held = std::make_shared<std::latch>(SQLiteDataStore::kMaxReadConnections);
  for (std::size_t i = 0; i < SQLiteDataStore::kMaxReadConnections; ++i) {
    readHolders_.emplace_back([this, store = server_->dataStore(), held] {
      ReadTransaction read = store->read();
      held->count_down();
      std::unique_lock lock(holdMutex_);
      holdChanged_.wait_for(lock, std::chrono::minutes(2), [this] { return !holdingReads_; });
    });
  }
  // Waits until each holder has its read open, so every read connection is taken when this
  // returns.
  held->wait();
}

// Replaces the whole provider list, with a single lrclib entry or with nothing.
void ScreenTestServices::configureProvider(bool configured) {
  mainModel();
  std::vector<ProviderConfiguration> providers;
  if (configured) providers.push_back(ProviderConfiguration{makeUuidString(), ProviderType::lrclib, ""});
  server_->providerManager()->setProviders(std::move(providers));
}

void ScreenTestServices::setProviders(const QVariantList& providers) {
  mainModel();
  std::vector<ProviderConfiguration> stored;
  for (const QVariant& entry : providers) {
    const QVariantMap map = entry.toMap();
    const std::optional<ProviderType> type = providerTypeFromRawValue(map.value("type").toString().toStdString());
    // An unknown type is skipped with a warning and the other entries are still stored, so a
    // misspelt type shows up as a shorter list.
    if (!type) {
      qWarning("setProviders: unknown provider type %s", qPrintable(map.value("type").toString()));
      continue;
    }
    stored.push_back(ProviderConfiguration{makeUuidString(), *type, map.value("apiKey").toString().toStdString()});
  }
  server_->providerManager()->setProviders(std::move(stored));
}

QStringList ScreenTestServices::storedDisplayNames() const {
  QStringList names;
  // Unlike most methods here it doesn't start the server; before that there are no names to
  // report.
  if (!server_) return names;
  for (const auto& [key, name] : server_->locationsManager()->customDisplayNames()) names.append(QString::fromStdString(name));
  return names;
}

// Returns as soon as validation has been asked to start; libraryWorkRunning() tells when it is
// over.
void ScreenTestServices::startValidation() {
  if (!startedStore()) return;
  if (!server_->libraryValidator()) return fail(QStringLiteral("the server's start-up did not make the validator"));
  (void)server_->libraryValidator()->startValidation();
}

void ScreenTestServices::cancelValidation() {
  if (!startedStore()) return;
  if (!server_->libraryValidator()) return fail(QStringLiteral("the server's start-up did not make the validator"));
  server_->libraryValidator()->cancelValidation();
}

// True while a scan, a cleanup or a validation runs. A part that start-up did not make counts as
// idle, so a test can poll this until the library is quiet.
bool ScreenTestServices::libraryWorkRunning() {
  if (!startedStore()) return false;
  const auto& scanner = server_->libraryScanner();
  const auto& cleaner = server_->libraryCleaner();
  const auto& validator = server_->libraryValidator();
  return (scanner && scanner->isScanRunning()) || (cleaner && cleaner->isCleanupInProgress()) ||
         (validator && validator->isValidationRunning());
}

}  // namespace marquelle::testing
