/*
 * Builds the view models for the screens, runs the composition's start-up on its own thread and
 * hands the resulting services to the Status screen. start() launches the thread, which queues
 * startupFinishedOnGuiThread(); that copies the services into members and announces them with one
 * servicesChanged. Polling on the Status screen needs both the services and a shown screen, so it
 * can begin from either statusScreenShown() or the end of the start-up. Tab choice, the tutorial
 * flag and the window size are handled here as well, the last two through the defaults store.
 */
#include "ui/MainWindowModel.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>
#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>

#include "config/ServerConfiguration.h"
#include "composition/ServerComposition.h"
#include "platform/UserDefaults.h"
#include "ui/StatusViewModel.h"

namespace marquelle::ui {

namespace {

// One sidebar entry. The id is the value selectedTab holds and is matched exactly, so "settings"
// selects a screen and "Settings" does not; the label is only for display.
struct Tab {
  const char* id;
  const char* label;
  const char* symbol;
};

// The order here is the order of the sidebar. windowReopened() and showPasswordSetting() name
// "locations" and "settings" literally, so renaming either id here alone would turn those calls
// into silent no-ops.
constexpr Tab kTabs[] = {
    {"locations", "Locations", "folder"}, {"library", "Library", "books.vertical"},
    {"channels", "Channels", "tv"},       {"providers", "Providers", "server.rack"},
    {"devices", "Devices", "laptopcomputer"}, {"settings", "Settings", "gear"},
    {"status", "Status", "chart.bar"},    {"about", "About", "info.circle"},
};

}  // namespace

MainWindowModel::MainWindowModel(ServerComposition& composition, Options options, QObject* parent)
    : QObject(parent), composition_(composition), options_(std::move(options)) {
  StatusViewModel::Options statusOptions;
  statusOptions.settingsManager = composition_.settingsManager();
  statusOptions.firewallCheckFactory = options_.firewallCheckFactory;
  statusViewModel_ = std::make_unique<StatusViewModel>(std::move(statusOptions));
  devicesViewModel_ = std::make_unique<DevicesViewModel>(composition_.devicesManager());
  settingsViewModel_ = std::make_unique<SettingsViewModel>(composition_.settingsManager());
  if (composition_.providerManager()) {
    providersViewModel_ = std::make_unique<ProvidersViewModel>(composition_.providerManager());
  }
  // What exists before the start-up: the coordinator and the client-session registry.
  coordinator_ = composition_.coordinator();
  sessionManager_ = composition_.sessionManager();
}

// The thread uses composition_ and logger_ through this, so it has to end before the members go;
// destroying a joinable std::thread would also end the process.
MainWindowModel::~MainWindowModel() { waitForStartup(); }

std::shared_ptr<UserDefaults> MainWindowModel::defaults() const {
  return options_.defaults ? options_.defaults : UserDefaults::standard();
}

// These getters hand out plain pointers; the unique_ptr members keep ownership, so the objects
// live as long as this model.
QObject* MainWindowModel::statusViewModelObject() { return statusViewModel_.get(); }
QObject* MainWindowModel::devicesViewModelObject() { return devicesViewModel_.get(); }
QObject* MainWindowModel::settingsViewModelObject() { return settingsViewModel_.get(); }
QObject* MainWindowModel::providersViewModelObject() { return providersViewModel_.get(); }

QVariantList MainWindowModel::tabs() const {
  QVariantList list;
  for (const Tab& tab : kTabs) {
    QVariantMap entry;
    entry["id"] = QString::fromLatin1(tab.id);
    entry["label"] = QString::fromLatin1(tab.label);
    entry["symbol"] = QString::fromLatin1(tab.symbol);
    list.append(entry);
  }
  return list;
}

void MainWindowModel::setSelectedTab(const QString& tab) {
  const bool known = std::any_of(std::begin(kTabs), std::end(kTabs),
                                 [&](const Tab& entry) { return tab == QLatin1String(entry.id); });
  // An unknown id leaves the current tab in place, so selectedTab_ always names an entry of kTabs.
  if (!known || tab == selectedTab_) return;
  selectedTab_ = tab;
  emit selectedTabChanged();
}

void MainWindowModel::setShowTutorial(bool show) {
  if (show == showTutorial_) return;
  showTutorial_ = show;
  emit showTutorialChanged();
}

QString MainWindowModel::gettingStartedUrl() const {
  return QString::fromStdString(defaults()->stringValue(kGettingStartedUrlKey).value_or(""));
}

void MainWindowModel::windowAppeared() {
  const std::shared_ptr<UserDefaults> store = defaults();
  // Once the flag is stored, later appearances stop here, also within the same launch. If storing
  // it fails, the tutorial still shows this time.
  if (store->boolForKey(kHasShownTutorialKey)) return;
  try {
    store->set(kHasShownTutorialKey, true);
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to store the tutorial flag: ") + e.what());
  }
  setShowTutorial(true);
}

QSize MainWindowModel::savedWindowSize() const {
  const std::optional<nlohmann::json> saved = defaults()->value(kWindowSizeKey);
  // The stored value may be absent or have any JSON shape, so each part is checked before use. One
  // unusable side discards both: a width of 900 with a text as height gives 700 by 500, not a mix.
  if (!saved || !saved->is_object()) return kDefaultWindowSize;
  const auto side = [&](const char* name, int smallest, int largest) -> std::optional<int> {
    const auto found = saved->find(name);
    if (found == saved->end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    // Clamped as a double before the cast, since converting a double beyond the range of int is
    // undefined. A stored width of 50 becomes 600 and 1e12 becomes 16384; a fraction is cut off.
    return static_cast<int>(std::clamp(value, double(smallest), double(largest)));
  };
  const std::optional<int> width = side("width", kMinimumWindowSize.width(), kLargestWindowSize.width());
  const std::optional<int> height = side("height", kMinimumWindowSize.height(), kLargestWindowSize.height());
  if (!width || !height) return kDefaultWindowSize;
  return QSize(*width, *height);
}

void MainWindowModel::saveWindowSize(int width, int height) {
  const int keptWidth = std::clamp(width, kMinimumWindowSize.width(), kLargestWindowSize.width());
  const int keptHeight = std::clamp(height, kMinimumWindowSize.height(), kLargestWindowSize.height());
  try {
    // Two pairs that each start with a string make nlohmann::json build an object, the shape
    // savedWindowSize() looks for. A size of 100 by 20000 is stored as 600 by 16384.
    defaults()->set(kWindowSizeKey, nlohmann::json{{"width", keptWidth}, {"height", keptHeight}});
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to store the window size: ") + e.what());
  }
}

void MainWindowModel::showPasswordSetting() {
  // Requested before the tab changes, so the request is already made when handlers of
  // selectedTabChanged run. It is also made when Settings is the current tab, where
  // setSelectedTab() does nothing.
  settingsViewModel_->requestPasswordFocus();
  setSelectedTab(QStringLiteral("settings"));
}

void MainWindowModel::windowReopened() { setSelectedTab(QStringLiteral("locations")); }

void MainWindowModel::start() {
  if (started_) return;
  // Set before the thread exists and not reset, so a start-up that failed is not tried again in
  // this process.
  started_ = true;
  QPointer<MainWindowModel> self(this);
  startupThread_ = std::thread([this, self] {
    try {
      composition_.start();
    } catch (const std::exception& e) {
      // The failure is logged and the finish is still posted, so startupFinished means that the
      // attempt has ended, not that it succeeded. The separate ready flags tell which services
      // exist.
      logger_.error(std::string("Start-up failed: ") + e.what());
    }
    // The model joins this thread before it goes, so posting to it is safe.
    QMetaObject::invokeMethod(
        this, [self] {
          if (self) self->startupFinishedOnGuiThread();
        },
        Qt::QueuedConnection);
  });
}

void MainWindowModel::waitForStartup() {
  // Does nothing before start() or after an earlier join; otherwise it blocks the caller until
  // composition_.start() has returned.
  if (startupThread_.joinable()) startupThread_.join();
}

void MainWindowModel::startupFinishedOnGuiThread() {
  // The thread posted this call as its last act, so the join is brief. After it, nothing on that
  // thread can still be changing the composition while its services are read.
  waitForStartup();
  transcodingSessionManager_ = composition_.transcodingSessionManager();
  virtualPathMapper_ = composition_.virtualPathMapper();
  dataStoreReady_ = composition_.dataStore() != nullptr;
  providerManagerReady_ = composition_.providerManager() != nullptr;
  // Uses dataStoreReady_, so it must come after that flag is set.
  channelsReady_ = composition_.channelsManager() != nullptr && dataStoreReady_;
  startupFinished_ = true;
  // Sent once all the flags are set, so a handler sees a complete state. A handler may itself lead
  // to statusScreenShown() and start the polling, which is why isPolling() is tested below.
  emit servicesChanged();
  // A Status screen shown before the services existed gets its polling now.
  if (statusViewModel_->isObserving() && !statusViewModel_->isPolling() && transcodingSessionManager_ &&
      sessionManager_ && virtualPathMapper_) {
    statusViewModel_->startPollingTranscodingSessions(transcodingSessionManager_, sessionManager_, virtualPathMapper_);
  }
  // The firewall self-check watches the TLS WebSocket port as stored now.
  statusViewModel_->startFirewallCheck(ServerConfiguration::load().port);
}

bool MainWindowModel::dataStoreReady() const { return dataStoreReady_; }

void MainWindowModel::statusScreenShown() {
  statusViewModel_->refreshConfiguredPorts();
  statusViewModel_->startObserving(coordinator_);
  // Before the start-up has finished the first of these is null, so the screen only observes;
  // startupFinishedOnGuiThread() then adds the polling. When the services are already there, it
  // starts here.
  if (transcodingSessionManager_ && sessionManager_ && virtualPathMapper_) {
    statusViewModel_->startPollingTranscodingSessions(transcodingSessionManager_, sessionManager_, virtualPathMapper_);
  }
}

}  // namespace marquelle::ui
