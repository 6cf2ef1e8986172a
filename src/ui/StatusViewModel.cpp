/*
 * Holds the values the Status screen shows and signals when one changes. Coordinator states,
 * polling results, settings changes and firewall warnings go through poster_, so the fields are
 * written on the GUI thread; a state then runs through onStateArrived, a polling result through
 * applyPass. Whether a restart is pending is not stored but worked out from running and saved
 * values, which is why writes to those go through withRestartCheck. startObserving must come
 * before startPollingTranscodingSessions, because it ends any polling and sets the coordinator
 * that the poller copies.
 */
#include "ui/StatusViewModel.h"

#include <cmath>

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QVariantMap>

#include <fmt/format.h>

#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "server/HLSHTTPServer.h"
#include "server/HTTPPollServer.h"
#include "server/NetworkingCoordinator.h"
#include "server/WebSocketServer.h"

namespace marquelle::ui {

namespace {

// Returns whether the field changed, so that a caller emits its signal for a real change only. The
// field already holds the new value when the signal goes out, so a slot that reads the property
// gets that value.
template <typename T>
bool assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

QVariantMap sessionMap(const TranscodingSessionRow& row) {
  QVariantMap map;
  map["id"] = QString::fromStdString(row.id);
  map["deviceName"] = QString::fromStdString(row.deviceName);
  map["directoryPath"] = QString::fromStdString(row.directoryPath);
  map["fileName"] = QString::fromStdString(row.fileName);
  map["currentPosition"] = row.currentPosition;
  map["duration"] = row.duration;
  map["codec"] = QString::fromStdString(row.codec);
  map["resolution"] = QString::fromStdString(row.resolution);
  map["bitrate"] = static_cast<double>(row.bitrate);
  map["formattedPosition"] = QString::fromStdString(row.formattedPosition());
  map["formattedProgress"] = QString::fromStdString(row.formattedProgress());
  map["formattedBitrate"] = QString::fromStdString(row.formattedBitrate());
  return map;
}

QVariantMap connectionMap(const SocketConnectionRow& row) {
  QVariantMap map;
  map["id"] = QString::fromStdString(row.id);
  map["deviceName"] = QString::fromStdString(row.deviceName);
  map["clientAddress"] = QString::fromStdString(row.clientAddress);
  // Milliseconds since the epoch, the form that connectedText takes back. A double holds whole
  // numbers exactly up to 2^53, far beyond present times in milliseconds.
  map["connectedAt"] = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(row.connectedAt.time_since_epoch()).count());
  return map;
}

}  // namespace

StatusViewModel::StatusViewModel(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  // The settings observer set up below refreshes the password state alone; the saved ports and
  // switches are read again only when refreshConfiguredPorts is called.
  refreshConfiguredPorts();
  if (options_.settingsManager) {
    // Settings observers run on the thread that changed them; the news is posted here.
    settingsObservation_ = options_.settingsManager->observe(
        [this, poster = poster_] { poster.post([this] { refreshPasswordState(); }); });
    // The observer reports later changes, so the present state is read once here. Reading after
    // subscribing means that a change made in between is not missed.
    refreshPasswordState();
  }
}

StatusViewModel::~StatusViewModel() {
  // The poster is detached before the sources that post through it are ended. stopObserving joins
  // the polling thread, which holds a raw pointer to this model, so destruction can wait for a
  // pass under way.
  poster_.detach();
  settingsObservation_.reset();
  stopObserving();
  if (firewallCheck_) firewallCheck_->stop();
}

void StatusViewModel::refreshPasswordState() {
  if (!options_.settingsManager) return;
  if (assign(passwordMissing_, !options_.settingsManager->isPasswordSet())) emit passwordMissingChanged();
}

// Works out the restart state before and after `change` and signals a difference. Every write to a
// field that pendingChanges reads belongs inside such a call, or the restart notice goes stale.
// The two signals are separate because one can change without the other: when a listener switch
// joins a port change, restartRequired stays true and only pendingChangesChanged goes out.
template <typename Change>
void StatusViewModel::withRestartCheck(Change&& change) {
  const bool required = restartRequired();
  const PendingChanges pending = pendingChanges();
  change();
  if (restartRequired() != required) emit restartRequiredChanged();
  if (pendingChanges() != pending) emit pendingChangesChanged();
}

void StatusViewModel::refreshConfiguredPorts() {
  const ServerConfiguration configuration = ServerConfiguration::load();
  withRestartCheck([&] {
    if (assign(configuredPort_, static_cast<int>(configuration.port))) emit configuredPortChanged();
    if (assign(plainConfiguredPort_, static_cast<int>(configuration.plainPort))) emit plainConfiguredPortChanged();
    if (assign(hlsServerPort_, static_cast<int>(configuration.hlsPort))) emit hlsServerPortChanged();
    if (assign(httpPollServerPort_, static_cast<int>(configuration.httpPollPort))) emit httpPollServerPortChanged();
    // No signal is emitted for these three flags; their effect reaches the screen through the
    // restart check around them.
    plainConfiguredEnabled_ = configuration.plainWSEnabled;
    hlsConfiguredEnabled_ = configuration.hlsEnabled;
    httpPollConfiguredEnabled_ = configuration.httpPollEnabled;
  });
}

bool StatusViewModel::PendingChanges::anySwitch() const {
  return plain != ListenerSwitch::none || hls != ListenerSwitch::none || httpPoll != ListenerSwitch::none;
}

StatusViewModel::PendingChanges StatusViewModel::pendingChanges() const {
  PendingChanges pending;
  const bool running = stateKind_ == static_cast<int>(CoordinatorState::Kind::serverRunning);
  // Pending changes are differences between a running server and the saved settings, so in any
  // other state the result stays empty.
  if (!running) return pending;
  // A port counts as moved only when its listener is active and its running port is known: running
  // on 5000 with 5001 saved gives true, an unknown running port gives false.
  const auto moved = [](bool active, const std::optional<std::uint16_t>& port, int saved) {
    return active && port.has_value() && static_cast<int>(*port) != saved;
  };
  // The main port has no active flag of its own, so `true` is passed and the known running port
  // decides.
  pending.portChanged = moved(true, runningServerPort_, configuredPort_) ||
                        moved(plainListenerActive_, plainListenerPort_, plainConfiguredPort_) ||
                        moved(hlsServerActive_, hlsRunningPort_, hlsServerPort_) ||
                        moved(httpPollServerActive_, httpPollRunningPort_, httpPollServerPort_);
  // The pointer to member lets one lambda read any of the three switches. Without startedWith_ it
  // gives nullopt, for which pendingSwitch answers none.
  const auto started = [this](bool ServerConfiguration::*enabled) {
    return startedWith_ ? std::optional<bool>((*startedWith_).*enabled) : std::nullopt;
  };
  // The plain listener counts as active here only if its running port is known too.
  pending.plain = statustext::pendingSwitch(running, started(&ServerConfiguration::plainWSEnabled),
                                            plainConfiguredEnabled_, plainListenerActive_ && plainListenerPort_);
  pending.hls = statustext::pendingSwitch(running, started(&ServerConfiguration::hlsEnabled), hlsConfiguredEnabled_,
                                          hlsServerActive_);
  pending.httpPoll = statustext::pendingSwitch(running, started(&ServerConfiguration::httpPollEnabled),
                                               httpPollConfiguredEnabled_, httpPollServerActive_);
  return pending;
}

bool StatusViewModel::restartRequired() const {
  const PendingChanges pending = pendingChanges();
  return pending.portChanged || pending.anySwitch();
}

QString StatusViewModel::restartNoticeText() const {
  const PendingChanges pending = pendingChanges();
  return QString::fromStdString(statustext::restartNoticeText(pending.portChanged, pending.anySwitch()));
}

QString StatusViewModel::plainPendingChange() const {
  return QString::fromStdString(statustext::switchName(pendingChanges().plain));
}

QString StatusViewModel::hlsPendingChange() const {
  return QString::fromStdString(statustext::switchName(pendingChanges().hls));
}

QString StatusViewModel::httpPollPendingChange() const {
  return QString::fromStdString(statustext::switchName(pendingChanges().httpPoll));
}

QString StatusViewModel::serverState() const {
  switch (static_cast<CoordinatorState::Kind>(stateKind_)) {
    case CoordinatorState::Kind::idle:
      return QStringLiteral("idle");
    case CoordinatorState::Kind::serverStarting:
      return QStringLiteral("serverStarting");
    case CoordinatorState::Kind::serverRunning:
      return QStringLiteral("serverRunning");
    case CoordinatorState::Kind::serverFailed:
      return QStringLiteral("serverFailed");
  }
  // Reached only if stateKind_ holds a number outside the enumeration, since each case above
  // returns.
  return QStringLiteral("idle");
}

void StatusViewModel::updateState(const CoordinatorState& state) {
  // Of the values set here only the kind enters into pendingChanges, so the message and the client
  // count can stay outside the check.
  withRestartCheck([&] {
    if (assign(stateKind_, static_cast<int>(state.kind))) emit serverStateChanged();
  });
  // The message and the count are reset outside the states they belong to, so a failure text does
  // not outlive the failure. Both are set after serverStateChanged has gone out, so a slot on that
  // signal still reads the previous ones.
  const std::string message = state.kind == CoordinatorState::Kind::serverFailed ? state.message : std::string();
  if (assign(serverMessage_, message)) emit serverMessageChanged();
  const std::size_t clients = state.kind == CoordinatorState::Kind::serverRunning ? state.clientCount : 0;
  if (assign(clientCount_, clients)) emit clientCountChanged();
  logger_.debug(fmt::format("State updated: {}", state.description()));
}

void StatusViewModel::applyListenerFacts(const ListenerFacts& facts) {
  // One check surrounds all the facts, so the restart signals compare the complete old set with
  // the complete new one. Were they checked singly, a new running port could be judged against the
  // old startedWith_.
  withRestartCheck([&] {
    if (assign(runningServerPort_, facts.runningServerPort)) emit runningServerPortChanged();
    if (assign(tlsClientCount_, facts.tlsClientCount)) emit tlsClientCountChanged();
    if (assign(plainClientCount_, facts.plainClientCount)) emit plainClientCountChanged();
    if (assign(plainListenerActive_, facts.plainListenerActive)) emit plainListenerActiveChanged();
    if (assign(plainListenerPort_, facts.plainListenerPort)) emit plainListenerPortChanged();
    if (assign(hlsServerActive_, facts.hlsServerActive)) emit hlsServerActiveChanged();
    if (assign(hlsRunningPort_, facts.hlsRunningPort)) emit hlsRunningPortChanged();
    if (assign(httpPollServerActive_, facts.httpPollServerActive)) emit httpPollServerActiveChanged();
    if (assign(httpPollRunningPort_, facts.httpPollRunningPort)) emit httpPollRunningPortChanged();
    if (assign(httpPollClientCount_, facts.httpPollClientCount)) emit httpPollClientCountChanged();
    startedWith_ = facts.startedWith;
  });
}

void StatusViewModel::onStateArrived(const CoordinatorState& state) {
  if (!coordinator_) return;
  ListenerFacts facts;
  facts.runningServerPort = coordinator_->runningServerPort();
  facts.startedWith = coordinator_->runningConfiguration();
  // The local shared pointer keeps the server alive through the reads, even if the coordinator
  // lets go of it meanwhile. When it is null, its facts keep the defaults of ListenerFacts.
  if (const std::shared_ptr<WebSocketServer> server = coordinator_->webSocketServer()) {
    facts.tlsClientCount = server->tlsClientCount();
    facts.plainClientCount = server->plainClientCount();
    facts.plainListenerActive = server->hasPlainListener();
    facts.plainListenerPort = server->runningPlainPort();
  }
  if (const std::shared_ptr<HLSHTTPServer> hls = coordinator_->hlsServer()) {
    facts.hlsServerActive = true;
    facts.hlsRunningPort = hls->port();
  }
  if (const std::shared_ptr<HTTPPollServer> pollServer = coordinator_->httpPollServer()) {
    facts.httpPollServerActive = true;
    facts.httpPollRunningPort = pollServer->port();
    facts.httpPollClientCount = static_cast<int>(pollServer->clientCount());
  }
  // The facts go in before the state, so that when the kind turns to serverRunning the ports and
  // switches of that server are already in place and no restart is reported from older ones.
  applyListenerFacts(facts);
  updateState(state);
}

void StatusViewModel::startObserving(std::shared_ptr<NetworkingCoordinator> coordinator) {
  coordinator_ = std::move(coordinator);
  // This also ends the polling, so startPollingTranscodingSessions has to be called again
  // afterwards.
  stopObserving();
  if (!coordinator_) return;
  {
    ListenerFacts facts;
    facts.runningServerPort = coordinator_->runningServerPort();
    // Only the running port is taken at once; the other listener facts are read in onStateArrived.
    withRestartCheck([&] {
      if (assign(runningServerPort_, facts.runningServerPort)) emit runningServerPortChanged();
    });
  }
  auto alive = std::make_shared<bool>(true);
  observationAlive_ = alive;
  // The callback holds the flag weakly and the model owns it, so a state that was posted before
  // the observation ended finds it gone. Each observation gets a new flag, so late states of an
  // earlier one are not mistaken for its own.
  std::weak_ptr<bool> weakAlive = alive;
  observation_ = coordinator_->subscribeState([this, poster = poster_, weakAlive](const CoordinatorState& state) {
    // Called on the publishing thread: hand the state to the GUI thread, where a cancelled
    // observation (the flag gone) drops it.
    poster.post([this, weakAlive, state] {
      const std::shared_ptr<bool> stillAlive = weakAlive.lock();
      if (stillAlive && *stillAlive) onStateArrived(state);
    });
  });
  logger_.info("Started observing coordinator state");
}

// The polling loop: a thread that runs a pass, posts it to the model and sleeps.
class StatusViewModel::Poller {
 public:
  // The shared pointers are captured by value, so the polled objects live at least as long as the
  // thread's function.
  Poller(StatusViewModel* model, GuiThreadPoster poster, std::shared_ptr<NetworkingCoordinator> coordinator,
         std::shared_ptr<TranscodingSessionManager> sessions, std::shared_ptr<ClientSessionManager> clients,
         std::shared_ptr<VirtualPathMapper> mapper, std::chrono::milliseconds interval)
      : thread_([this, model, poster, coordinator, sessions, clients, mapper, interval] {
          std::unique_lock lock(mutex_);
          FirstSeen firstSeen;  // owned by this thread
          while (!stopping_) {
            // The pass runs without the lock, so that the destructor can set stopping_ while it is
            // under way.
            lock.unlock();
            PassResult result = runPass(coordinator, sessions, clients, mapper, &firstSeen);
            poster.post([model, result = std::move(result)] { model->applyPass(result); });
            lock.lock();
            // The predicate is tested before sleeping, so a stop requested during the pass ends
            // the loop without waiting out the interval. It also keeps a spurious wake-up from
            // starting a pass early.
            wake_.wait_for(lock, interval, [this] { return stopping_; });
          }
        }) {}

  ~Poller() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Blocks until a pass under way has finished; only then may the mutex and the condition
    // variable be destroyed.
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  // Must stay the last member: members are initialized in the order of declaration, and the thread
  // uses the other three as soon as it starts.
  std::thread thread_;
};

void StatusViewModel::stopObserving() {
  // Ending the subscription does not recall states already waiting on the GUI thread, so the flag
  // is cleared as well, and first.
  if (observationAlive_) *observationAlive_ = false;
  observationAlive_.reset();
  observation_.reset();
  poller_.reset();
  logger_.debug("Stopped observing coordinator state");
}

void StatusViewModel::startPollingTranscodingSessions(
    std::shared_ptr<TranscodingSessionManager> transcodingSessionManager,
    std::shared_ptr<ClientSessionManager> clientSessionManager, std::shared_ptr<VirtualPathMapper> virtualPathMapper) {
  // Joins the old thread before the new one starts, so two pollers do not run side by side. The
  // new one copies coordinator_ as it is now; if that is null, its passes deliver neither
  // connections nor connection facts.
  poller_.reset();
  poller_ = std::make_unique<Poller>(this, poster_, coordinator_, std::move(transcodingSessionManager),
                                     std::move(clientSessionManager), std::move(virtualPathMapper),
                                     options_.pollingInterval);
  logger_.info("Started polling transcoding sessions and client connections");
}

void StatusViewModel::applyPass(const PassResult& result) {
  // The playback position is part of a row's equality, so a session that is playing makes a new
  // list, and a signal, with nearly every pass.
  if (result.sessions && assign(transcodingSessions_, *result.sessions)) emit transcodingSessionsChanged();
  if (result.connections && assign(socketConnections_, *result.connections)) emit socketConnectionsChanged();
  if (result.connectionInfo && assign(connectionInfo_, *result.connectionInfo)) emit connectionInfoChanged();
  // Counted and signalled even if nothing changed: this marks that a pass was applied, not that it
  // brought news.
  ++passCount_;
  emit passApplied();
}

QStringList StatusViewModel::lanAddresses() const {
  QStringList list;
  for (const std::string& address : connectionInfo_.lanAddresses) list.append(QString::fromStdString(address));
  return list;
}

void StatusViewModel::retryServer() {
  if (!coordinator_) {
    logger_.warning("Cannot retry: no coordinator reference");
    return;
  }
  logger_.info("User initiated server retry");
  // The saved settings are read again first, so that a port changed since the failure is the one
  // tried.
  refreshConfiguredPorts();
  coordinator_->startServerWithRetry(static_cast<std::uint16_t>(configuredPort_));
}

void StatusViewModel::startFirewallCheck(std::uint16_t port) {
  // An earlier check is stopped before it is replaced, so at most one is held at a time.
  if (firewallCheck_) {
    firewallCheck_->stop();
    firewallCheck_.reset();
  }
  if (!options_.firewallCheckFactory) {
    logger_.debug(fmt::format("No firewall self-check for port {}", port));
    return;
  }
  // The warning is posted because the callback may run on another thread. The factory may also
  // return null, in which case no check is started.
  firewallCheck_ = options_.firewallCheckFactory(port, [this, poster = poster_](std::optional<std::string> warning) {
    poster.post([this, warning = std::move(warning)] { setFirewallWarning(warning); });
  });
  if (firewallCheck_) firewallCheck_->start();
}

// An empty optional removes the warning shown before.
void StatusViewModel::setFirewallWarning(std::optional<std::string> warning) {
  if (assign(firewallWarning_, warning)) emit firewallWarningChanged();
}

QVariantList StatusViewModel::transcodingSessionsList() const {
  QVariantList list;
  for (const TranscodingSessionRow& row : transcodingSessions_) list.append(sessionMap(row));
  return list;
}

QVariantList StatusViewModel::socketConnectionsList() const {
  QVariantList list;
  for (const SocketConnectionRow& row : socketConnections_) list.append(connectionMap(row));
  return list;
}

void StatusViewModel::copyText(const QString& text) const {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QString StatusViewModel::clientCountText(int count) { return QString::fromStdString(statustext::clientCountText(count)); }

QString StatusViewModel::portText(int port) {
  // The port must lie between 0 and 65535, since the cast keeps the low 16 bits only.
  return QString::fromStdString(statustext::portText(static_cast<std::uint16_t>(port)));
}

QString StatusViewModel::connectedText(double connectedAtMilliseconds) const {
  // Casting NaN or infinity to an integer is undefined, so such a value is read as 0, the epoch.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(
      std::isfinite(connectedAtMilliseconds) ? static_cast<std::int64_t>(connectedAtMilliseconds) : 0));
  // Measured against the clock at the time of the call, so the text ages and has to be asked for
  // again to stay current.
  return QStringLiteral("Connected ") +
         QString::fromStdString(statustext::relativeTime(at, std::chrono::system_clock::now()));
}

}  // namespace marquelle::ui
