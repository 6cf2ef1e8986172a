#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "config/ServerConfiguration.h"
#include "logging/AppLogger.h"
#include "ui/FirewallCheck.h"
#include "ui/GuiThreadPoster.h"
#include "ui/StatusRows.h"

namespace marquelle {
class ClientSessionManager;
class NetworkingCoordinator;
class SettingsManager;
class TranscodingSessionManager;
class VirtualPathMapper;
struct CoordinatorState;
}  // namespace marquelle

namespace marquelle::ui {

// The model behind the Status screen: the coordinator's state and the facts of its listeners, the
// running playback sessions and the connected WebSocket clients (refreshed every 2 s; a client
// that has not logged in is an "Unknown Device" since the pass that first saw it), how a client
// reaches the server (its name, host name, LAN addresses and the TLS certificate's fingerprint,
// refreshed with the lists), each listener's port in use beside the one saved for it, a listener
// switched on or off since the start (it starts or stops at the next one), the firewall warning
// and whether a server password is set.
//
// Lives on the GUI thread; every property is written there. Coordinator states arrive on the
// publishing thread and are posted here; the listener facts are read when a state arrives. The
// polling pass runs on a thread of its own and posts its lists. A property notifies only when its
// value changes (lists element by element).
class StatusViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString serverState READ serverState NOTIFY serverStateChanged)
  Q_PROPERTY(QString serverMessage READ serverMessage NOTIFY serverMessageChanged)
  Q_PROPERTY(int clientCount READ clientCount NOTIFY clientCountChanged)
  Q_PROPERTY(int configuredPort READ configuredPort NOTIFY configuredPortChanged)
  Q_PROPERTY(int runningServerPort READ runningServerPortValue NOTIFY runningServerPortChanged)
  Q_PROPERTY(int tlsClientCount READ tlsClientCount NOTIFY tlsClientCountChanged)
  Q_PROPERTY(int plainClientCount READ plainClientCount NOTIFY plainClientCountChanged)
  Q_PROPERTY(bool plainListenerActive READ plainListenerActive NOTIFY plainListenerActiveChanged)
  Q_PROPERTY(int plainListenerPort READ plainListenerPortValue NOTIFY plainListenerPortChanged)
  Q_PROPERTY(int plainConfiguredPort READ plainConfiguredPort NOTIFY plainConfiguredPortChanged)
  Q_PROPERTY(bool hlsServerActive READ hlsServerActive NOTIFY hlsServerActiveChanged)
  Q_PROPERTY(int hlsServerPort READ hlsServerPort NOTIFY hlsServerPortChanged)
  Q_PROPERTY(int hlsRunningPort READ hlsRunningPortValue NOTIFY hlsRunningPortChanged)
  Q_PROPERTY(bool httpPollServerActive READ httpPollServerActive NOTIFY httpPollServerActiveChanged)
  Q_PROPERTY(int httpPollServerPort READ httpPollServerPort NOTIFY httpPollServerPortChanged)
  Q_PROPERTY(int httpPollRunningPort READ httpPollRunningPortValue NOTIFY httpPollRunningPortChanged)
  Q_PROPERTY(int httpPollClientCount READ httpPollClientCount NOTIFY httpPollClientCountChanged)
  Q_PROPERTY(QVariantList transcodingSessions READ transcodingSessionsList NOTIFY transcodingSessionsChanged)
  Q_PROPERTY(QVariantList socketConnections READ socketConnectionsList NOTIFY socketConnectionsChanged)
  // How many polling passes have been applied (each reads the sessions and connections afresh).
  Q_PROPERTY(int passCount READ passCount NOTIFY passApplied)
  Q_PROPERTY(bool hasFirewallWarning READ hasFirewallWarning NOTIFY firewallWarningChanged)
  Q_PROPERTY(QString firewallWarning READ firewallWarningText NOTIFY firewallWarningChanged)
  Q_PROPERTY(bool restartRequired READ restartRequired NOTIFY restartRequiredChanged)
  Q_PROPERTY(QString restartNoticeText READ restartNoticeText NOTIFY pendingChangesChanged)
  // "starts", "stops" or "": what the next start does to the listener, switched since this one.
  Q_PROPERTY(QString plainPendingChange READ plainPendingChange NOTIFY pendingChangesChanged)
  Q_PROPERTY(QString hlsPendingChange READ hlsPendingChange NOTIFY pendingChangesChanged)
  Q_PROPERTY(QString httpPollPendingChange READ httpPollPendingChange NOTIFY pendingChangesChanged)
  Q_PROPERTY(bool passwordMissing READ passwordMissing NOTIFY passwordMissingChanged)
  Q_PROPERTY(QString serverName READ serverName NOTIFY connectionInfoChanged)
  Q_PROPERTY(QString hostName READ hostName NOTIFY connectionInfoChanged)
  Q_PROPERTY(QStringList lanAddresses READ lanAddresses NOTIFY connectionInfoChanged)
  Q_PROPERTY(QString certificateFingerprint READ certificateFingerprint NOTIFY connectionInfoChanged)

 public:
  struct Options {
    // Whether a password is set (the Status screen says so when none is); none: not shown.
    std::shared_ptr<SettingsManager> settingsManager;
    // Makes the firewall self-check; none: startFirewallCheck only logs.
    FirewallCheckFactory firewallCheckFactory;
    // How long the polling loop sleeps between passes.
    std::chrono::milliseconds pollingInterval{2000};
  };

  explicit StatusViewModel(Options options, QObject* parent = nullptr);
  StatusViewModel() : StatusViewModel(Options{}) {}
  ~StatusViewModel() override;

  // Reads the stored ports of the four listeners and the switches of the three that have one.
  Q_INVOKABLE void refreshConfiguredPorts();
  // Keeps the coordinator and follows its states (stopping observation and polling first).
  void startObserving(std::shared_ptr<NetworkingCoordinator> coordinator);
  Q_INVOKABLE void stopObserving();
  // Polls the sessions and the connections every 2 s until observation stops or restarts.
  void startPollingTranscodingSessions(std::shared_ptr<TranscodingSessionManager> transcodingSessionManager,
                                       std::shared_ptr<ClientSessionManager> clientSessionManager,
                                       std::shared_ptr<VirtualPathMapper> virtualPathMapper);
  // Starts the servers again on the configured port.
  Q_INVOKABLE void retryServer();
  void startFirewallCheck(std::uint16_t port);
  void updateState(const CoordinatorState& state);

  // How a client reaches the server.
  struct ConnectionInfo {
    std::string serverName;                      // the name clients list the server by
    std::string hostName;                        // the name on the local network; empty when none
    std::vector<std::string> lanAddresses;       // the machine's own addresses on its networks
    std::string certificateFingerprint;          // SHA-256 of the TLS certificate; empty until made
    bool operator==(const ConnectionInfo&) const = default;
  };
  // When each connection that has not logged in was first seen, kept by the polling loop from
  // pass to pass (its row shows that time rather than the time of each pass).
  using FirstSeen = std::map<std::string, std::chrono::system_clock::time_point>;

  // One polling pass, run on the caller's thread (the polling loop's, or a test's).
  struct PassResult {
    std::optional<std::vector<TranscodingSessionRow>> sessions;  // none: leave the list unchanged
    std::optional<std::vector<SocketConnectionRow>> connections;
    std::optional<ConnectionInfo> connectionInfo;
  };
  static PassResult runPass(const std::shared_ptr<NetworkingCoordinator>& coordinator,
                            const std::shared_ptr<TranscodingSessionManager>& transcodingSessionManager,
                            const std::shared_ptr<ClientSessionManager>& clientSessionManager,
                            const std::shared_ptr<VirtualPathMapper>& virtualPathMapper,
                            FirstSeen* firstSeen = nullptr);
  // What the pass reads of how a client connects.
  static ConnectionInfo readConnectionInfo(NetworkingCoordinator& coordinator);
  void applyPass(const PassResult& result);

  // Texts for the screen.
  Q_INVOKABLE static QString clientCountText(int count);
  Q_INVOKABLE static QString portText(int port);
  Q_INVOKABLE QString connectedText(double connectedAtMilliseconds) const;
  // Puts `text` (the fingerprint) on the clipboard.
  Q_INVOKABLE void copyText(const QString& text) const;

  QString serverState() const;
  QString serverMessage() const { return QString::fromStdString(serverMessage_); }
  int clientCount() const { return static_cast<int>(clientCount_); }
  int configuredPort() const { return configuredPort_; }
  std::optional<std::uint16_t> runningServerPort() const { return runningServerPort_; }
  int runningServerPortValue() const { return runningServerPort_ ? *runningServerPort_ : 0; }
  int tlsClientCount() const { return static_cast<int>(tlsClientCount_); }
  int plainClientCount() const { return static_cast<int>(plainClientCount_); }
  bool plainListenerActive() const { return plainListenerActive_; }
  std::optional<std::uint16_t> plainListenerPort() const { return plainListenerPort_; }
  int plainListenerPortValue() const { return plainListenerPort_ ? *plainListenerPort_ : 0; }
  int plainConfiguredPort() const { return plainConfiguredPort_; }
  bool hlsServerActive() const { return hlsServerActive_; }
  int hlsServerPort() const { return hlsServerPort_; }
  std::optional<std::uint16_t> hlsRunningPort() const { return hlsRunningPort_; }
  int hlsRunningPortValue() const { return hlsRunningPort_ ? *hlsRunningPort_ : 0; }
  bool httpPollServerActive() const { return httpPollServerActive_; }
  int httpPollServerPort() const { return httpPollServerPort_; }
  std::optional<std::uint16_t> httpPollRunningPort() const { return httpPollRunningPort_; }
  int httpPollRunningPortValue() const { return httpPollRunningPort_ ? *httpPollRunningPort_ : 0; }
  int httpPollClientCount() const { return static_cast<int>(httpPollClientCount_); }
  const std::vector<TranscodingSessionRow>& transcodingSessions() const { return transcodingSessions_; }
  const std::vector<SocketConnectionRow>& socketConnections() const { return socketConnections_; }
  int passCount() const { return passCount_; }
  QVariantList transcodingSessionsList() const;
  QVariantList socketConnectionsList() const;
  const std::optional<std::string>& firewallWarning() const { return firewallWarning_; }
  bool hasFirewallWarning() const { return firewallWarning_.has_value(); }
  QString firewallWarningText() const { return QString::fromStdString(firewallWarning_.value_or("")); }
  // While the server runs, some listener runs on another port than the one saved for it, or was
  // switched on or off since it started: the saved settings take effect at the next start, and
  // until then the rows show what clients can reach.
  bool restartRequired() const;
  // Why, for the notice: a port, a switch or both.
  QString restartNoticeText() const;
  QString plainPendingChange() const;
  QString hlsPendingChange() const;
  QString httpPollPendingChange() const;
  bool passwordMissing() const { return passwordMissing_; }
  QString serverName() const { return QString::fromStdString(connectionInfo_.serverName); }
  QString hostName() const { return QString::fromStdString(connectionInfo_.hostName); }
  QStringList lanAddresses() const;
  QString certificateFingerprint() const { return QString::fromStdString(connectionInfo_.certificateFingerprint); }
  const ConnectionInfo& connectionInfo() const { return connectionInfo_; }
  bool isObserving() const { return observationAlive_ != nullptr; }
  bool isPolling() const { return poller_ != nullptr; }

  // Listener facts as the observation reads them when a state arrives.
  struct ListenerFacts {
    std::optional<std::uint16_t> runningServerPort;
    std::size_t tlsClientCount = 0;
    std::size_t plainClientCount = 0;
    bool plainListenerActive = false;
    std::optional<std::uint16_t> plainListenerPort;
    bool hlsServerActive = false;
    std::optional<std::uint16_t> hlsRunningPort;
    bool httpPollServerActive = false;
    std::optional<std::uint16_t> httpPollRunningPort;
    std::size_t httpPollClientCount = 0;
    // What the running listeners were started with; none: not known.
    std::optional<ServerConfiguration> startedWith;
  };
  void applyListenerFacts(const ListenerFacts& facts);

 signals:
  void serverStateChanged();
  void serverMessageChanged();
  void clientCountChanged();
  void configuredPortChanged();
  void runningServerPortChanged();
  void tlsClientCountChanged();
  void plainClientCountChanged();
  void plainListenerActiveChanged();
  void plainListenerPortChanged();
  void plainConfiguredPortChanged();
  void hlsServerActiveChanged();
  void hlsServerPortChanged();
  void hlsRunningPortChanged();
  void httpPollServerActiveChanged();
  void httpPollServerPortChanged();
  void httpPollRunningPortChanged();
  void httpPollClientCountChanged();
  void transcodingSessionsChanged();
  void socketConnectionsChanged();
  void passApplied();
  void firewallWarningChanged();
  void restartRequiredChanged();
  void pendingChangesChanged();
  void passwordMissingChanged();
  void connectionInfoChanged();

 private:
  class Poller;
  void onStateArrived(const CoordinatorState& state);
  void setFirewallWarning(std::optional<std::string> warning);
  void refreshPasswordState();
  // What waits for the next start.
  struct PendingChanges {
    bool portChanged = false;
    ListenerSwitch plain = ListenerSwitch::none;
    ListenerSwitch hls = ListenerSwitch::none;
    ListenerSwitch httpPoll = ListenerSwitch::none;
    bool anySwitch() const;
    bool operator==(const PendingChanges&) const = default;
  };
  PendingChanges pendingChanges() const;
  // Runs `change` and emits restartRequiredChanged and pendingChangesChanged when the derived
  // values moved.
  template <typename Change>
  void withRestartCheck(Change&& change);

  Options options_;
  AppLogger logger_{"StatusViewModel"};
  GuiThreadPoster poster_{this};

  int stateKind_ = 0;
  std::string serverMessage_;
  std::size_t clientCount_ = 0;
  int configuredPort_ = 18080;
  std::optional<std::uint16_t> runningServerPort_;
  std::size_t tlsClientCount_ = 0;
  std::size_t plainClientCount_ = 0;
  bool plainListenerActive_ = false;
  std::optional<std::uint16_t> plainListenerPort_;
  int plainConfiguredPort_ = 18081;
  bool plainConfiguredEnabled_ = false;
  bool hlsConfiguredEnabled_ = true;
  bool httpPollConfiguredEnabled_ = false;
  std::optional<ServerConfiguration> startedWith_;
  bool hlsServerActive_ = false;
  int hlsServerPort_ = 18082;
  std::optional<std::uint16_t> hlsRunningPort_;
  bool httpPollServerActive_ = false;
  int httpPollServerPort_ = 18083;
  std::optional<std::uint16_t> httpPollRunningPort_;
  std::size_t httpPollClientCount_ = 0;
  std::vector<TranscodingSessionRow> transcodingSessions_;
  std::vector<SocketConnectionRow> socketConnections_;
  int passCount_ = 0;
  std::optional<std::string> firewallWarning_;
  bool passwordMissing_ = false;
  ConnectionInfo connectionInfo_;

  std::shared_ptr<NetworkingCoordinator> coordinator_;
  std::shared_ptr<void> observation_;  // the state subscription
  std::shared_ptr<bool> observationAlive_;
  std::unique_ptr<Poller> poller_;
  std::shared_ptr<FirewallCheck> firewallCheck_;
  std::shared_ptr<void> settingsObservation_;
};

}  // namespace marquelle::ui
