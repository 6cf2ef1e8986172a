/*
 * Checks the Status screen's model at three depths: with hand-made facts and states, against a
 * running ServerComposition, and through a single polling pass over real registries. The model
 * joins what the listeners run on (applyListenerFacts), the coordinator's state (updateState) and
 * the ports and switches saved in the user defaults, and derives from them the counts, the pending
 * changes and the restart notice. Saved values are picked up when a model is built or by
 * refreshConfiguredPorts(), so tests store first and then do one of the two. Session and
 * connection rows come separately, as a PassResult from runPass() merged by applyPass(). Many
 * tests count signals, because the model should notify only when something changed.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslSocket>
#include <QThread>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "WebSocketTestClient.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/VirtualPathMapper.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/GStreamerInitializer.h"
#include "media/TranscodingSessionManager.h"
#include "config/SettingsManager.h"
#include "composition/ServerComposition.h"
#include "platform/HostName.h"
#include "platform/UserDefaults.h"
#include "sessions/ClientSessionManager.h"
#include "server/NetworkingCoordinator.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "ui/StatusViewModel.h"

namespace marquelle::ui {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

class StatusViewModelTest : public ::testing::Test {
 protected:
  // The application has to exist before a model does: waitUntil delivers queued work through its
  // event loop, and the firewall test compares against its thread.
  void SetUp() override { testing::guiApp(); }
  testing::TempHome home;
};

TEST_F(StatusViewModelTest, StartsIdleWithTheStoredPorts) {
  {
    StatusViewModel model;
    EXPECT_EQ(model.serverState(), "idle");
    EXPECT_EQ(model.clientCount(), 0);
    EXPECT_EQ(model.tlsClientCount(), 0);
    EXPECT_EQ(model.plainClientCount(), 0);
    // Running ports are optional and stay empty until listener facts arrive. The configured ports
    // below have a value from the start, here the defaults.
    EXPECT_FALSE(model.runningServerPort());
    EXPECT_FALSE(model.plainListenerPort());
    EXPECT_EQ(model.configuredPort(), 18080);
    EXPECT_EQ(model.hlsServerPort(), 18082);
    EXPECT_EQ(model.httpPollServerPort(), 18083);
    EXPECT_TRUE(model.transcodingSessions().empty());
    EXPECT_TRUE(model.socketConnections().empty());
    EXPECT_FALSE(model.firewallWarning());
    EXPECT_FALSE(model.restartRequired());
  }
  home.defaults()->set(ServerConfiguration::kPortKey, 19000);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, 19002);
  home.defaults()->set(ServerConfiguration::kHTTPPollPortKey, 80);  // unusable: the default
  // A new model, since the first was built before these ports were stored. The unusable 80 falls
  // back alone; the other two stored ports are kept.
  StatusViewModel model;
  EXPECT_EQ(model.configuredPort(), 19000);
  EXPECT_EQ(model.hlsServerPort(), 19002);
  EXPECT_EQ(model.httpPollServerPort(), 18083);
}

TEST_F(StatusViewModelTest, StatesSetTheClientCountAndNotifyOnlyOnChange) {
  StatusViewModel model;
  QSignalSpy stateSpy(&model, &StatusViewModel::serverStateChanged);
  QSignalSpy countSpy(&model, &StatusViewModel::clientCountChanged);

  StatusViewModel::ListenerFacts facts;
  facts.runningServerPort = 18080;
  // The port comes with the facts and the client count with the state, so a test has to supply
  // both.
  model.applyListenerFacts(facts);
  model.updateState(CoordinatorState::serverRunning(3));
  EXPECT_EQ(model.serverState(), "serverRunning");
  EXPECT_EQ(model.clientCount(), 3);
  model.updateState(CoordinatorState::serverRunning(3));
  // The first serverRunning(3) gives one signal of each kind; the identical second one gives none.
  EXPECT_EQ(stateSpy.count(), 1);
  EXPECT_EQ(countSpy.count(), 1);

  model.updateState(CoordinatorState::serverFailed("Port 18080 is already in use."));
  // A failed server has no clients, so the count drops from 3 to 0. The running port stays, as
  // only new facts replace it.
  EXPECT_EQ(model.clientCount(), 0);
  EXPECT_EQ(model.serverMessage(), "Port 18080 is already in use.");
  EXPECT_EQ(model.runningServerPort(), std::optional<std::uint16_t>(18080));
  EXPECT_EQ(stateSpy.count(), 2);
}

// Three things must hold together: the state is serverRunning, the running port is known, and it
// differs from the saved 18090. Each row without a restart breaks one of them.
TEST_F(StatusViewModelTest, RestartIsRequiredOnlyWhileRunningOnAnotherPort) {
  home.defaults()->set(ServerConfiguration::kPortKey, 18090);
  const struct {
    CoordinatorState state;
    std::optional<std::uint16_t> running;
    bool required;
  } cases[] = {
      {CoordinatorState::serverRunning(0), 18080, true},
      {CoordinatorState::serverRunning(2), 18090, false},
      {CoordinatorState::serverRunning(0), std::nullopt, false},
      {CoordinatorState::serverFailed("x"), 18080, false},
      {CoordinatorState::serverStarting(), 18080, false},
      {CoordinatorState::idle(), 18080, false},
  };
  for (const auto& c : cases) {
    // A fresh model starts idle, so no case inherits the state or signals of the one before.
    StatusViewModel model;
    // Attached before the facts go in. They arrive while the model is still idle and must not
    // raise the notice; the change to serverRunning then raises it exactly once.
    QSignalSpy spy(&model, &StatusViewModel::restartRequiredChanged);
    StatusViewModel::ListenerFacts facts;
    facts.runningServerPort = c.running;
    model.applyListenerFacts(facts);
    model.updateState(c.state);
    EXPECT_EQ(model.restartRequired(), c.required) << c.state.description();
    EXPECT_EQ(spy.count(), c.required ? 1 : 0) << c.state.description();
  }
}

// Every listener keeps the port it started on until a restart: a port saved since (in Settings)
// asks for the restart, whichever listener it belongs to, and the model keeps both ports.
TEST_F(StatusViewModelTest, APortSavedForAnyRunningListenerAsksForARestart) {
  home.defaults()->set(ServerConfiguration::kPortKey, 18080);
  home.defaults()->set(ServerConfiguration::kPlainPortKey, 18081);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, 33005);
  home.defaults()->set(ServerConfiguration::kHTTPPollPortKey, 18083);
  // The baseline agrees with all four saved ports, so each row below differs from it in at most
  // one listener.
  StatusViewModel::ListenerFacts running;
  running.runningServerPort = 18080;
  running.plainListenerActive = true;
  running.plainListenerPort = 18081;
  running.hlsServerActive = true;
  running.hlsRunningPort = 33005;
  running.httpPollServerActive = true;
  running.httpPollRunningPort = 18083;
  const struct {
    const char* name;
    // Applied to a copy of the baseline, which leaves the next row unaffected.
    std::function<void(StatusViewModel::ListenerFacts&)> change;
    bool required;
  } cases[] = {
      {"every listener on its saved port", [](auto&) {}, false},
      {"HLS on the port it started with", [](auto& facts) { facts.hlsRunningPort = 33002; }, true},
      {"HTTP polling on another port", [](auto& facts) { facts.httpPollRunningPort = 18093; }, true},
      {"plain WebSocket on another port", [](auto& facts) { facts.plainListenerPort = 18091; }, true},
      {"TLS WebSocket on another port", [](auto& facts) { facts.runningServerPort = 18090; }, true},
      {"a stopped HLS server's port", [](auto& facts) { facts.hlsServerActive = false; facts.hlsRunningPort.reset(); }, false},
  };
  for (const auto& c : cases) {
    StatusViewModel model;
    QSignalSpy spy(&model, &StatusViewModel::restartRequiredChanged);
    StatusViewModel::ListenerFacts facts = running;
    c.change(facts);
    model.applyListenerFacts(facts);
    model.updateState(CoordinatorState::serverRunning(0));
    EXPECT_EQ(model.restartRequired(), c.required) << c.name;
    EXPECT_EQ(spy.count(), c.required ? 1 : 0) << c.name;
    // The configured port remains the saved 33005 even in the row where HLS runs on 33002; the two
    // are reported side by side and neither overwrites the other.
    EXPECT_EQ(model.hlsServerPort(), 33005) << c.name;
    EXPECT_EQ(model.hlsRunningPort(), facts.hlsRunningPort) << c.name;
    EXPECT_EQ(model.httpPollRunningPort(), facts.httpPollRunningPort) << c.name;
    EXPECT_EQ(model.plainConfiguredPort(), 18081) << c.name;
  }

  // Saving the port a listener runs on again needs no restart any more.
  StatusViewModel model;
  StatusViewModel::ListenerFacts facts = running;
  facts.hlsRunningPort = 33002;
  model.applyListenerFacts(facts);
  model.updateState(CoordinatorState::serverRunning(0));
  // The notice has to be up first, otherwise the check below that it is gone would prove nothing.
  ASSERT_TRUE(model.restartRequired());
  // Created once the notice is already up, so it counts only the withdrawal.
  QSignalSpy spy(&model, &StatusViewModel::restartRequiredChanged);
  home.defaults()->set(ServerConfiguration::kHLSPortKey, 33002);
  // Storing a value does not by itself reach this model in the test; the refresh reads the
  // defaults again and compares 33002 with the running 33002.
  model.refreshConfiguredPorts();
  EXPECT_FALSE(model.restartRequired());
  EXPECT_EQ(spy.count(), 1);
}

// A listener switched on or off in Settings starts or stops at the next start: until then the
// model says so for its row and asks for the restart. What the listeners were started with is the
// coordinator's word; a listener that could not start is not waiting for anything.
TEST_F(StatusViewModelTest, AListenerSwitchedSinceTheStartWaitsForARestart) {
  // The reference for every case: TLS on 18080, HLS on, plain WebSocket and HTTP polling off. A
  // switch is pending when the saved value departs from this one.
  ServerConfiguration started;
  started.port = 18080;
  started.plainWSEnabled = false;
  started.hlsEnabled = true;
  started.httpPollEnabled = false;
  StatusViewModel::ListenerFacts running;
  running.runningServerPort = 18080;
  running.hlsServerActive = true;
  running.hlsRunningPort = started.hlsPort;
  // Without this the model cannot tell a listener switched on since the start from one that was on
  // all along, so it reports nothing pending, as the last row shows.
  running.startedWith = started;
  const QString portText = "Port changed. Restart app to apply.";
  const QString switchText = "A listener was switched on or off. Restart app to apply.";
  const QString bothText = "Ports and listeners changed. Restart app to apply.";
  const struct {
    const char* name;
    // Edits what Settings stored, while the function after it edits what the coordinator reports.
    // Keeping them apart allows rows such as HLS switched off after it failed to start: it was
    // started with HLS on, but nothing is running that could stop.
    std::function<void(ServerConfiguration&)> save;
    std::function<void(StatusViewModel::ListenerFacts&)> facts;
    CoordinatorState state;
    // The expected word for each listener's row: "starts", "stops", or empty when it waits for
    // nothing.
    const char* plain;
    const char* hls;
    const char* httpPoll;
    QString notice;  // empty: no restart
  } cases[] = {
      {"nothing switched", [](auto&) {}, [](auto&) {}, CoordinatorState::serverRunning(0), "", "", "", ""},
      {"plain WebSocket and HTTP polling switched on",
       [](auto& saved) { saved.plainWSEnabled = saved.httpPollEnabled = true; }, [](auto&) {},
       CoordinatorState::serverRunning(0), "starts", "", "starts", switchText},
      {"HLS switched off", [](auto& saved) { saved.hlsEnabled = false; }, [](auto&) {},
       CoordinatorState::serverRunning(0), "", "stops", "", switchText},
      {"HLS switched off after it could not start", [](auto& saved) { saved.hlsEnabled = false; },
       [](auto& facts) { facts.hlsServerActive = false; facts.hlsRunningPort.reset(); },
       CoordinatorState::serverRunning(0), "", "", "", ""},
      {"HLS could not start and stays on", [](auto&) {},
       [](auto& facts) { facts.hlsServerActive = false; facts.hlsRunningPort.reset(); },
       CoordinatorState::serverRunning(0), "", "", "", ""},
      {"a port and a switch", [](auto& saved) { saved.port = 18090; saved.plainWSEnabled = true; }, [](auto&) {},
       CoordinatorState::serverRunning(0), "starts", "", "", bothText},
      {"a port alone", [](auto& saved) { saved.hlsPort = 33002; }, [](auto&) {}, CoordinatorState::serverRunning(0),
       "", "", "", portText},
      {"switched while the server has failed", [](auto& saved) { saved.plainWSEnabled = true; }, [](auto&) {},
       CoordinatorState::serverFailed("x"), "", "", "", ""},
      {"switched while the server starts", [](auto& saved) { saved.plainWSEnabled = true; }, [](auto&) {},
       CoordinatorState::serverStarting(), "", "", "", ""},
      {"no word of what the listeners started with", [](auto& saved) { saved.plainWSEnabled = true; },
       [](auto& facts) { facts.startedWith.reset(); }, CoordinatorState::serverRunning(0), "", "", "", ""},
  };
  for (const auto& c : cases) {
    // Begins from the started configuration, so only what the case edits differs from it.
    ServerConfiguration saved = started;
    c.save(saved);
    // Every setting that some case changes is written in every round. The defaults outlive the
    // loop's models, and a skipped key would carry one case's value into the next.
    home.defaults()->set(ServerConfiguration::kPortKey, saved.port);
    home.defaults()->set(ServerConfiguration::kPlainWSEnabledKey, saved.plainWSEnabled);
    home.defaults()->set(ServerConfiguration::kHLSEnabledKey, saved.hlsEnabled);
    home.defaults()->set(ServerConfiguration::kHLSPortKey, saved.hlsPort);
    home.defaults()->set(ServerConfiguration::kHTTPPollEnabledKey, saved.httpPollEnabled);
    StatusViewModel model;
    QSignalSpy restartSpy(&model, &StatusViewModel::restartRequiredChanged);
    QSignalSpy pendingSpy(&model, &StatusViewModel::pendingChangesChanged);
    StatusViewModel::ListenerFacts facts = running;
    c.facts(facts);
    model.applyListenerFacts(facts);
    model.updateState(c.state);
    EXPECT_EQ(model.plainPendingChange(), c.plain) << c.name;
    EXPECT_EQ(model.hlsPendingChange(), c.hls) << c.name;
    EXPECT_EQ(model.httpPollPendingChange(), c.httpPoll) << c.name;
    EXPECT_EQ(model.restartRequired(), !c.notice.isEmpty()) << c.name;
    // The text falls back to the port wording when no restart is needed, so it is not empty then;
    // restartRequired() decides whether there is anything to say.
    EXPECT_EQ(model.restartNoticeText(), c.notice.isEmpty() ? portText : c.notice) << c.name;
    EXPECT_EQ(restartSpy.count(), c.notice.isEmpty() ? 0 : 1) << c.name;
    // Joins the three words; the result is non-empty as soon as one listener waits.
    const bool anyPending = std::string(c.plain) + c.hls + c.httpPoll != "";
    // The signal covers the notice as well as the rows: a changed port alone leaves all three
    // words empty, yet it must still be announced.
    EXPECT_EQ(pendingSpy.count() > 0, anyPending || !c.notice.isEmpty()) << c.name;
  }

  // Switched back and saved: nothing waits any more.
  home.defaults()->set(ServerConfiguration::kPortKey, started.port);
  // The loop left its last case in the defaults. These lines restore the started values except for
  // the plain listener, which is saved as on, so exactly one change is pending.
  home.defaults()->set(ServerConfiguration::kHLSPortKey, started.hlsPort);
  home.defaults()->set(ServerConfiguration::kPlainWSEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHLSEnabledKey, true);
  home.defaults()->set(ServerConfiguration::kHTTPPollEnabledKey, false);
  StatusViewModel model;
  model.applyListenerFacts(running);
  model.updateState(CoordinatorState::serverRunning(0));
  ASSERT_EQ(model.plainPendingChange(), "starts");
  QSignalSpy pendingSpy(&model, &StatusViewModel::pendingChangesChanged);
  // Equal to the started value again, which is what withdraws the pending start.
  home.defaults()->set(ServerConfiguration::kPlainWSEnabledKey, false);
  model.refreshConfiguredPorts();
  EXPECT_EQ(model.plainPendingChange(), "");
  EXPECT_FALSE(model.restartRequired());
  // One refresh gives one signal, although the row's word and the restart notice both changed.
  EXPECT_EQ(pendingSpy.count(), 1);
}

TEST_F(StatusViewModelTest, ListsNotifyOnlyWhenARowChanges) {
  StatusViewModel model;
  QSignalSpy sessionsSpy(&model, &StatusViewModel::transcodingSessionsChanged);
  QSignalSpy connectionsSpy(&model, &StatusViewModel::socketConnectionsChanged);
  TranscodingSessionRow row;
  row.id = "S1";
  row.fileName = "Heat.mkv";
  row.currentPosition = 12;
  StatusViewModel::PassResult pass;
  pass.sessions = std::vector<TranscodingSessionRow>{row};
  // An empty list is a result, "no connections"; an absent one means the pass could not look.
  pass.connections = std::vector<SocketConnectionRow>{};
  model.applyPass(pass);
  model.applyPass(pass);
  EXPECT_EQ(sessionsSpy.count(), 1);
  // The list was empty before the pass and is empty after it, so there is nothing to announce.
  EXPECT_EQ(connectionsSpy.count(), 0);

  // A single changed field makes the row unequal to the old one, which is enough for a second
  // signal.
  pass.sessions->front().currentPosition = 14;
  model.applyPass(pass);
  EXPECT_EQ(sessionsSpy.count(), 2);
  // A pass that lacked a service leaves its list as it was.
  model.applyPass(StatusViewModel::PassResult{});
  EXPECT_EQ(model.transcodingSessions().size(), 1u);
  // QML-style maps carry ready text: the position 14 set above appears as "00:14".
  EXPECT_EQ(model.transcodingSessionsList().front().toMap().value("formattedPosition").toString(), "00:14");
}

// Stands in for the real check: it records whether the model started and stopped it, and reports a
// warning only when a test tells it to.
class FakeFirewallCheck : public FirewallCheck {
 public:
  explicit FakeFirewallCheck(WarningCallback callback) : callback_(std::move(callback)) {}
  void start() override { started = true; }
  void stop() override { stopped = true; }
  // Delivers from another thread, as the real check does.
  void deliver(std::optional<std::string> warning) {
    // The join means the callback has returned when deliver() does, and keeps the captured this
    // valid. The model may still show the old value, since the change reaches it through the GUI
    // thread's event loop; callers therefore wait.
    std::thread([this, warning] { callback_(warning); }).join();
  }
  // Atomic, so the test can read the flags whichever thread set them.
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

 private:
  WarningCallback callback_;
};

TEST_F(StatusViewModelTest, FirewallWarningsArriveOnTheGuiThreadAndANewerCheckReplacesTheOlder) {
  // Holds its own reference to each check, so the first can still be inspected after the second
  // has replaced it. Declared before the model, as the factory refers to it.
  std::vector<std::shared_ptr<FakeFirewallCheck>> checks;
  std::vector<std::uint16_t> ports;
  StatusViewModel::Options options;
  options.firewallCheckFactory = [&](std::uint16_t port, FirewallCheck::WarningCallback callback) {
    ports.push_back(port);
    checks.push_back(std::make_shared<FakeFirewallCheck>(std::move(callback)));
    return checks.back();
  };
  StatusViewModel model(options);
  QThread* writer = nullptr;
  // Connected without a context object, so the lambda runs directly in the thread that emits the
  // signal, and that is the thread it records.
  QObject::connect(&model, &StatusViewModel::firewallWarningChanged, [&] { writer = QThread::currentThread(); });

  model.startFirewallCheck(18080);
  // One check at a time: the second start must stop the first, whose late warning would concern
  // the wrong port.
  model.startFirewallCheck(18081);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0]->stopped);
  EXPECT_TRUE(checks[1]->started);
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{18080, 18081}));

  checks[1]->deliver("New client connections appear to be blocked");
  ASSERT_TRUE(waitUntil([&] { return model.firewallWarning().has_value(); }));
  EXPECT_EQ(*model.firewallWarning(), "New client connections appear to be blocked");
  // The warning was delivered from a thread of its own, so equality here shows that the model
  // moved it across before changing its property.
  EXPECT_EQ(writer, QCoreApplication::instance()->thread());

  checks[1]->deliver(std::string());  // an empty warning is still a warning
  // Compares with the exact value, because has_value() already holds from the previous warning and
  // would end the wait at once.
  ASSERT_TRUE(waitUntil([&] { return model.firewallWarning() == std::optional<std::string>(""); }));
  checks[1]->deliver(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return !model.firewallWarning().has_value(); }));
}

TEST_F(StatusViewModelTest, RetryWithoutACoordinatorOnlyWarns) {
  testing::LogCapture logs;
  StatusViewModel model;
  // startObserving() was not called, so the model has no coordinator to pass the retry to; it logs
  // that and its state stays as it was.
  model.retryServer();
  EXPECT_TRUE(logs.contains("Cannot retry: no coordinator reference"));
  EXPECT_EQ(model.serverState(), "idle");
}

TEST_F(StatusViewModelTest, ShowsThePasswordNoticeUntilAPasswordIsSet) {
  auto settings = std::make_shared<SettingsManager>();
  StatusViewModel::Options options;
  // The model shares the settings object, so a password set through it here is one the model can
  // learn of.
  options.settingsManager = settings;
  StatusViewModel model(options);
  EXPECT_TRUE(model.passwordMissing());
  settings->setPassword("a new password");
  // Waits because the news may need a turn of the event loop; the model is not asked to refresh.
  EXPECT_TRUE(waitUntil([&] { return !model.passwordMissing(); }));
}

// The composed server on 127.0.0.1, observed and polled by the model as the Status screen does it.
class StatusViewModelServerTest : public StatusViewModelTest {
 protected:
  void SetUp() override {
    // The base creates the application, which has to come before the server and any model.
    StatusViewModelTest::SetUp();
    server = std::make_unique<ServerComposition>(ServerComposition::Options{.port = 0, .ioThreads = 2, .blockingThreads = 2});
    // Set before the server starts, so that the first login can already succeed with it.
    server->settingsManager()->setPassword("open sesame");
    server->start();
  }
  // Takes the server down while the home still exists. The models are locals of the test bodies
  // and are gone by then.
  void TearDown() override { server.reset(); }

  static MessageEnvelope login(const std::string& device) {
    MessageEnvelope envelope;
    envelope.mutable_login_request()->set_password("open sesame");
    envelope.mutable_login_request()->set_device_name(device);
    // Derived from the name, so clients with different names count as different devices.
    envelope.mutable_login_request()->set_device_identifier(device + "-ID");
    return envelope;
  }

  std::unique_ptr<ServerComposition> server;
};

TEST_F(StatusViewModelServerTest, FollowsTheListenersAndListsEveryConnectedClient) {
  StatusViewModel::Options options;
  // Short enough that the half second of pumping below spans several passes.
  options.pollingInterval = 100ms;
  StatusViewModel model(options);
  // Observation comes first: starting it again stops the polling, as the end of this test shows,
  // so the reverse order would leave nothing polled.
  model.startObserving(server->coordinator());
  model.startPollingTranscodingSessions(server->transcodingSessionManager(), server->sessionManager(),
                                        server->virtualPathMapper());
  ASSERT_TRUE(waitUntil([&] { return model.serverState() == "serverRunning"; }));
  // This run asked for port 0: the system picked the port the listener is bound to.
  ASSERT_EQ(model.runningServerPort(), std::optional<std::uint16_t>(0));
  ASSERT_TRUE(server->webSocketPort());
  // The model reports the requested port 0, so clients have to take the bound port from the
  // composition.
  const std::uint16_t port = *server->webSocketPort();
  EXPECT_TRUE(waitUntil([&] { return model.transcodingSessions().empty() && model.isPolling(); }));

  // Connected but not logged in: listed as an unknown device, so the count and the list agree.
  // Its row keeps the time it was first seen: passes that find nothing new change nothing.
  testing::WebSocketTestClient anonymous(port);
  // The count and the list may settle at different moments; the wait ends only when both show the
  // client.
  ASSERT_TRUE(waitUntil([&] { return model.tlsClientCount() == 1 && model.socketConnections().size() == 1; }));
  // A copy, not a reference, since later passes may replace the model's list.
  const SocketConnectionRow unknown = model.socketConnections().front();
  EXPECT_EQ(unknown.deviceName, "Unknown Device");
  // rfind with position 0 matches only at the start, which makes it a prefix test; the client's
  // own port after the colon varies.
  EXPECT_EQ(unknown.clientAddress.rfind("127.0.0.1:", 0), 0u) << unknown.clientAddress;
  // Created after the first row has arrived, so any signal counted here would come from a pass
  // that found nothing new.
  QSignalSpy connectionsChanged(&model, &StatusViewModel::socketConnectionsChanged);
  testing::pumpEvents(500ms);  // several polling passes
  EXPECT_EQ(connectionsChanged.count(), 0);
  ASSERT_EQ(model.socketConnections().size(), 1u);
  EXPECT_EQ(model.socketConnections().front(), unknown);

  testing::WebSocketTestClient phone(port);
  ASSERT_TRUE(phone.request(login("Kitchen Phone")).login_response().success());
  ASSERT_TRUE(waitUntil([&] {
    // Two rows are not enough to go on: the phone can be listed before its login is known, so the
    // name is waited for too.
    return model.socketConnections().size() == 2 && model.tlsClientCount() == 2 &&
           std::any_of(model.socketConnections().begin(), model.socketConnections().end(),
                       [](const SocketConnectionRow& row) { return row.deviceName == "Kitchen Phone"; });
  }));
  for (const SocketConnectionRow& row : model.socketConnections()) {
    EXPECT_EQ(row.clientAddress.rfind("127.0.0.1:", 0), 0u) << row.clientAddress;
    EXPECT_LE(row.connectedAt, std::chrono::system_clock::now());
    // Found by id, as the position may change with a second client. The whole row must be equal,
    // including the time it was first seen.
    if (row.id == unknown.id) {
      EXPECT_EQ(row, unknown);
    }
  }

  // Restarting observation stops the polling until it is started again.
  model.startObserving(server->coordinator());
  EXPECT_TRUE(model.isObserving());
  EXPECT_FALSE(model.isPolling());
}

// The coordinator says what its listeners were started with, so a listener switched on since
// shows as waiting for the restart.
TEST_F(StatusViewModelServerTest, KnowsWhatTheListenersStartedWith) {
  StatusViewModel model;
  // No polling is started: the configuration reaches the model by observation alone.
  model.startObserving(server->coordinator());
  ASSERT_TRUE(waitUntil([&] { return model.serverState() == "serverRunning"; }));
  const std::optional<ServerConfiguration> started = server->coordinator()->runningConfiguration();
  ASSERT_TRUE(started);
  // Loaded with the same port 0 that the composition was given; without it the stored port would
  // make the two differ.
  EXPECT_EQ(*started, ServerConfiguration::load(std::uint16_t{0}));
  EXPECT_FALSE(started->plainWSEnabled);
  EXPECT_EQ(model.plainPendingChange(), "");

  // Changes only the saved switch. The running server keeps its listeners, and that difference is
  // what shows as "starts".
  home.defaults()->set(ServerConfiguration::kPlainWSEnabledKey, true);
  model.refreshConfiguredPorts();
  EXPECT_EQ(model.plainPendingChange(), "starts");
  EXPECT_TRUE(model.restartRequired());
}

TEST_F(StatusViewModelServerTest, SaysHowAClientConnects) {
  StatusViewModel::Options options;
  options.pollingInterval = 100ms;
  StatusViewModel model(options);
  model.startObserving(server->coordinator());
  model.startPollingTranscodingSessions(server->transcodingSessionManager(), server->sessionManager(),
                                        server->virtualPathMapper());
  ASSERT_TRUE(waitUntil([&] { return model.serverState() == "serverRunning"; }));
  // Waited for separately, as the fingerprint may arrive after the state.
  ASSERT_TRUE(waitUntil([&] { return !model.certificateFingerprint().isEmpty(); }));

  // The fingerprint a client pins: SHA-256 of the certificate the TLS listener presents.
  QSslSocket socket;
  // The test only needs to read the certificate. A handshake that verified it could fail before
  // there was anything to compare.
  socket.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), *server->webSocketPort());
  ASSERT_TRUE(socket.waitForEncrypted(10000)) << socket.errorString().toStdString();
  const QByteArray presented = socket.peerCertificate().toDer();
  ASSERT_FALSE(presented.isEmpty());
  const QByteArray digest = QCryptographicHash::hash(presented, QCryptographicHash::Sha256);
  // Upper-case hex pairs joined by colons: the 32 bytes of the digest become 64 digits and 31
  // colons.
  EXPECT_EQ(model.certificateFingerprint(), QString::fromLatin1(digest.toHex(':').toUpper()));

  EXPECT_EQ(model.serverName().toStdString(), computerName());
  // A machine without a local network name shows an empty string.
  EXPECT_EQ(model.hostName().toStdString(), localNetworkHostName().value_or(""));
  // The machine's own addresses, never the loopback one.
  for (const QString& address : model.lanAddresses()) {
    // The prefix covers the whole 127 block, not just 127.0.0.1. With no address to offer, the
    // list is empty and the loop checks nothing.
    EXPECT_FALSE(address.startsWith("127.")) << address.toStdString();
    EXPECT_NE(address, "::1");
  }
}

}  // namespace
}  // namespace marquelle::ui

namespace marquelle::ui {
namespace {

// One polling pass over a real session registry, client registry and path mapper.
TEST(StatusPassTest, BuildsPlaybackRowsFromTheRegistries) {
  testing::TempHome home;
  // GStreamer has to be initialized before its elements are used, and the sessions below are built
  // directly, without a server that would do it.
  GStreamerInitializer::shared().initialize();
  const std::filesystem::path media = home.root() / "Media";
  // Only folders are created. None of the media files named below exists, which is fine because no
  // session is started.
  std::filesystem::create_directories(media / "Movies");
  auto locations = std::make_shared<LocationsManager>();
  // This location becomes the virtual folder "/Media" that the rows' paths begin with.
  locations->addLocation(media.string());
  auto mapper = std::make_shared<VirtualPathMapper>(locations);
  auto clients = std::make_shared<ClientSessionManager>();
  // Only C1 is known to the client registry. C2 is used below without an entry, which gives its
  // row "Unknown Device".
  clients->createSession("C1", "TV-1", "Living Room TV");
  auto registry = std::make_shared<TranscodingSessionManager>();
  auto session = [](std::string id, std::string file, int codec, std::int64_t bitrate, int width, int height) {
    TranscodingSessionOptions options;
    options.sessionID = std::move(id);
    options.filePath = std::move(file);
    options.codecPreference = codec;
    options.targetBitrate = bitrate;
    options.outputWidth = width;
    options.outputHeight = height;
    return std::make_shared<GStreamerTranscodingSession>(std::move(options));
  };
  // Registered first but expected last, so the order of the rows must come from sorting, not from
  // registration.
  registry->registerSession(session("S-OUTSIDE", "/elsewhere/clip.mp4", 2, 1500, 1280, 720), "C2");
  registry->registerSession(session("S-HEAT", (media / "Movies" / "Heat.mkv").string(), 1, 8000000, 1920, 1080), "C1");
  BlurayTranscodingOptions discOptions;
  discOptions.sessionID = "S-DISC";
  discOptions.discPath = (media / "Discs" / "Ronin").string();
  discOptions.codecPreference = 1;
  discOptions.targetBitrate = 10000000;
  // The length is handed over with the options, so the disc's row can show 7320 seconds without
  // the session having started.
  discOptions.titleDurationSeconds = 7320;
  registry->registerSession(std::make_shared<GStreamerBlurayTranscodingSession>(discOptions), "C1");
  // Audio-only and HLS sessions that have not started: fixed formats, no position or duration yet.
  registry->registerSession(
      std::make_shared<GStreamerAudioSession>("S-SONG", (media / "Music" / "Song.flac").string(), 0), "C1");
  registry->registerSession(std::make_shared<GStreamerHLSSession>("S-WATCH", (media / "Movies" / "Alien.mkv").string(),
                                                                     0, 640, 360, false, 400000, nullptr),
                               "C1");

  // The pass is static and takes its sources as arguments, so it can run without a model, an event
  // loop or a server.
  const StatusViewModel::PassResult pass = StatusViewModel::runPass(nullptr, registry, clients, mapper);
  // An assertion, because everything below dereferences the optional.
  ASSERT_TRUE(pass.sessions);
  EXPECT_FALSE(pass.connections);  // no coordinator: the connection list stays as it is
  ASSERT_EQ(pass.sessions->size(), 5u);
  // Sorted by device, then name: Living Room TV's Alien.mkv, Heat.mkv, Ronin and Song.flac, then
  // the unknown device's.
  const TranscodingSessionRow& hls = (*pass.sessions)[0];
  EXPECT_EQ(hls.id, "S-WATCH");
  EXPECT_EQ(hls.directoryPath, "/Media/Movies");
  EXPECT_EQ(hls.codec, "H.264 (HLS)");
  // The HLS row carries a fixed label here, not the 640x360 the session was given.
  EXPECT_EQ(hls.resolution, "watchOS");
  EXPECT_EQ(hls.formattedBitrate(), "400 Kbps");
  EXPECT_EQ(hls.currentPosition, 0);
  EXPECT_EQ(hls.duration, 0);
  const TranscodingSessionRow& song = (*pass.sessions)[3];
  EXPECT_EQ(song.id, "S-SONG");
  EXPECT_EQ(song.deviceName, "Living Room TV");
  EXPECT_EQ(song.directoryPath, "/Media/Music");
  EXPECT_EQ(song.fileName, "Song.flac");
  EXPECT_EQ(song.codec, "PCM");
  EXPECT_EQ(song.resolution, "Audio 44.1kHz stereo");
  EXPECT_EQ(song.formattedBitrate(), "2.8 Mbps");
  EXPECT_EQ(song.formattedPosition(), "00:00");
  const TranscodingSessionRow& disc = (*pass.sessions)[2];
  EXPECT_EQ(disc.id, "S-DISC");
  EXPECT_EQ(disc.directoryPath, "/Media/Discs");
  // A disc is a folder, so its name has no extension; it is still split from its parent like a
  // file.
  EXPECT_EQ(disc.fileName, "Ronin");
  EXPECT_EQ(disc.codec, "HEVC (Blu-ray)");
  EXPECT_EQ(disc.duration, 7320);
  // Only the lower bound is checked, as the row need not report an exact position before playback.
  EXPECT_GE(disc.currentPosition, 0);
  EXPECT_EQ(disc.formattedBitrate(), "10 Mbps");
  const TranscodingSessionRow& heat = (*pass.sessions)[1];
  EXPECT_EQ(heat.id, "S-HEAT");
  EXPECT_EQ(heat.deviceName, "Living Room TV");
  EXPECT_EQ(heat.directoryPath, "/Media/Movies");
  EXPECT_EQ(heat.fileName, "Heat.mkv");
  EXPECT_EQ(heat.codec, "HEVC");
  EXPECT_EQ(heat.resolution, "1920x1080");
  EXPECT_EQ(heat.formattedBitrate(), "8 Mbps");
  EXPECT_EQ(heat.formattedPosition(), "00:00");
  const TranscodingSessionRow& outside = (*pass.sessions)[4];
  EXPECT_EQ(outside.deviceName, "Unknown Device");
  // The file lies under no shared location and so has no virtual path. The row leaves the folder
  // empty and takes the name from the real path.
  EXPECT_EQ(outside.directoryPath, "");
  EXPECT_EQ(outside.fileName, "clip.mp4");
  EXPECT_EQ(outside.codec, "H.264");
  EXPECT_EQ(outside.formattedBitrate(), "1.5 Kbps");

  // Without a path mapper the list is left as it was.
  EXPECT_FALSE(StatusViewModel::runPass(nullptr, registry, clients, nullptr).sessions);
  // Empties the registry before it and the sessions go out of scope.
  registry->removeSession("S-HEAT");
  registry->removeSession("S-OUTSIDE");
  registry->removeSession("S-DISC");
  registry->removeSession("S-SONG");
  registry->removeSession("S-WATCH");
}

}  // namespace
}  // namespace marquelle::ui
