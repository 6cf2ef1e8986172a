#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QJSEngine>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include "ui/FirewallCheck.h"

namespace marquelle {
class SQLiteDataStore;
class ServerComposition;
namespace testing {
class FakeHttpServer;
class TempHome;
class WebSocketTestClient;
}  // namespace testing
namespace ui {
class MainWindowModel;
class StatusViewModel;
}  // namespace ui
}  // namespace marquelle

namespace marquelle::testing {

// What the screen tests reach from QML: a private home, the composed server on 127.0.0.1 with
// its window model, WebSocket clients, local fake web services, status models to put in a given
// state, and where screenshots go.
class ScreenTestServices : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* mainModel READ mainModel CONSTANT)

 public:
  explicit ScreenTestServices(QObject* parent = nullptr);
  ~ScreenTestServices() override;

  // The window model over the running server (composed and started on first use).
  QObject* mainModel();

  // A status model that observes nothing, whose state the test sets.
  Q_INVOKABLE QObject* statusFixture();
  Q_INVOKABLE void applyState(QObject* model, const QString& kind, int clients, const QString& message);
  Q_INVOKABLE void applyListeners(QObject* model, int runningPort, int tlsClients, int plainClients, bool plainActive,
                                  int plainPort);
  Q_INVOKABLE void applySessions(QObject* model, const QVariantList& rows);
  Q_INVOKABLE void applyConnections(QObject* model, const QVariantList& rows);
  // Delivers a firewall warning (a text, or null to clear it) from the check's own thread.
  Q_INVOKABLE void deliverFirewallWarning(const QVariant& warning);

  Q_INVOKABLE void setDefault(const QString& key, const QVariant& value);
  // A port of 127.0.0.1 that nothing listens on now.
  Q_INVOKABLE int freePort() const;
  // Whether a TCP connection to 127.0.0.1:`port` is accepted.
  Q_INVOKABLE bool acceptsConnections(int port) const;
  // Sets the running server's password; an empty one removes it (no password set).
  Q_INVOKABLE void setServerPassword(const QString& password);
  // Opens a WebSocket client to the running server; logged in as `deviceName` unless it is empty.
  Q_INVOKABLE bool connectClient(const QString& deviceName);
  // Logs a client in as `deviceName` and starts playing a generated 30-second film from a location
  // "Media" of the server; the client keeps reading the stream until the services go. Returns the
  // session identifier, or an empty text when the start failed.
  Q_INVOKABLE QString startPlayback(const QString& deviceName);
  // Whether every client opened so far still gets answers.
  Q_INVOKABLE bool clientsStillConnected();
  // What a logged-in client is served for a channel: its programmes from now to 24 hours on
  // ({error, items: [{title, mediaType, mediaId, artistName, albumTitle}]}) and what is on now
  // ({error, filePath, title, mediaType}).
  Q_INVOKABLE QVariantMap servedProgramme(const QString& channelId);
  Q_INVOKABLE QVariantMap servedCurrent(const QString& channelId);

  // A local log-submission service answering with `referenceId`, set as the service to use, and a
  // configured log folder with one recent line.
  Q_INVOKABLE void startLogService(const QString& referenceId);
  // A local getting-started page; returns its address.
  Q_INVOKABLE QString startTutorialPage();

  // A folder of the private home (made when missing); returns its absolute path.
  Q_INVOKABLE QString makeFolder(const QString& relativePath);
  // A short generated film copied into `folder` as `fileName`.
  Q_INVOKABLE void addFilm(const QString& folder, const QString& fileName);
  // A 30 s film with sound, long enough to pass a validation.
  Q_INVOKABLE void addPlayableFilm(const QString& folder, const QString& fileName);
  // Replaces the file's bytes with ones no demuxer accepts.
  Q_INVOKABLE void corruptFile(const QString& path);
  Q_INVOKABLE void removeFile(const QString& path);
  // A lyrics provider (it needs no key and makes no film look-ups), or none.
  Q_INVOKABLE void configureProvider(bool configured);
  // Stores exactly these providers: each a map of "type" (its raw value) and "apiKey".
  Q_INVOKABLE void setProviders(const QVariantList& providers);
  Q_INVOKABLE QStringList storedDisplayNames() const;
  // Starts or cancels a validation run of the library.
  Q_INVOKABLE void startValidation();
  Q_INVOKABLE void cancelValidation();
  // Whether a library scan, clean-up or validation is still running (its thread working).
  Q_INVOKABLE bool libraryWorkRunning();
  // The virtual paths of every file record of the library.
  Q_INVOKABLE QStringList storedFilePaths();
  // A file record at `virtualPath` (an image a scan of an older version kept), linked to nothing.
  Q_INVOKABLE void addFileRecord(const QString& virtualPath);
  // A file record at `virtualPath` linked to a new film of that title, or to a new song of the
  // artist's album (artist and album found again by name).
  Q_INVOKABLE void addFilmRecord(const QString& virtualPath, const QString& title);
  Q_INVOKABLE void addSongRecord(const QString& virtualPath, const QString& artist, const QString& album,
                                 const QString& title);
  // While on, no file of the process may grow past its first byte: writes fail as on a full disk.
  Q_INVOKABLE void fillDisk(bool full);
  // While on, the library's writes wait (a thread holds the store's write lock), so a scan stays
  // in progress for as long as a test needs; the hold ends by itself after 30 s.
  Q_INVOKABLE void holdLibraryWrites(bool hold);
  // While on, the library's reads wait (threads hold every read connection of the store), so a
  // validation stays at its start, before it lists the files, for as long as a test needs; the
  // hold ends by itself after two minutes.
  Q_INVOKABLE void holdLibraryReads(bool hold);

  // Which thread tells the window of `item` of its frames (the signal waitForRendering watches):
  // "gui", "another thread", "no frame" when none came within `timeoutMs`, or "no window".
  Q_INVOKABLE QString frameSignalThread(QQuickItem* item, int timeoutMs);

  Q_INVOKABLE QString clipboardText() const;
  Q_INVOKABLE QString lastOpenedUrl() const { return lastOpenedUrl_.toString(); }
  Q_INVOKABLE QString screenshotPath(const QString& name) const;

  // The engine whose running test a failed call fails (with a script error).
  void setScriptEngine(QJSEngine* engine) { scriptEngine_ = engine; }

 public slots:
  void recordOpenedUrl(const QUrl& url) { lastOpenedUrl_ = url; }

 private:
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<ServerComposition> server_;
  std::unique_ptr<ui::MainWindowModel> mainModel_;
  std::vector<std::unique_ptr<ui::StatusViewModel>> fixtures_;
  ui::FirewallCheck::WarningCallback firewallCallback_;
  std::vector<std::unique_ptr<WebSocketTestClient>> clients_;
  std::unique_ptr<WebSocketTestClient> viewer_;  // logged in on first use by the served look-ups
  struct Player;
  std::vector<std::unique_ptr<Player>> players_;
  std::unique_ptr<FakeHttpServer> logService_;
  std::unique_ptr<FakeHttpServer> pageServer_;
  QUrl lastOpenedUrl_;
  QPointer<QJSEngine> scriptEngine_;
  std::thread writeHolder_;
  std::vector<std::thread> readHolders_;
  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  bool holdingWrites_ = false;  // guarded by holdMutex_
  bool holdingReads_ = false;   // guarded by holdMutex_

  WebSocketTestClient& viewer();
  // The server's WebSocket port once it listens (it may still be starting), or none after two minutes.
  std::optional<std::uint16_t> webSocketPort();
  // The library store once the server's start-up has ended (however long a loaded machine makes
  // it: the store is made on the start-up's thread, so reading it earlier races and finds none);
  // null after failing the running test when the start-up did not open it.
  SQLiteDataStore* startedStore();
  void fail(const QString& message);
  // Ends a hold: `holding` (one of the flags above) goes off and its threads are joined.
  void endHold(bool& holding, std::vector<std::thread*> holders);
};

}  // namespace marquelle::testing
