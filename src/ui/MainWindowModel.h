#pragma once

#include <memory>
#include <thread>

#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantList>

#include "logging/AppLogger.h"
#include "ui/DevicesViewModel.h"
#include "ui/FirewallCheck.h"
#include "ui/ProvidersViewModel.h"
#include "ui/SettingsViewModel.h"

namespace marquelle {
class ClientSessionManager;
class NetworkingCoordinator;
class ServerComposition;
class TranscodingSessionManager;
class UserDefaults;
class VirtualPathMapper;
}  // namespace marquelle

namespace marquelle::ui {

class StatusViewModel;

// The model of the main window: the sidebar, the first-launch tutorial and the services the
// screens are built with. The services belong to the application, not to the window: they are
// composed once per process (start()), so closing and reopening the window never makes a second
// set; a reopened window starts again on Locations.
//
// Lives on the GUI thread. The start-up runs on a thread of its own (GStreamer, the library store
// and the listeners take a moment); its slots reach the screens here once it has finished.
class MainWindowModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
  Q_PROPERTY(QString selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
  Q_PROPERTY(bool showTutorial READ showTutorial WRITE setShowTutorial NOTIFY showTutorialChanged)
  Q_PROPERTY(QString gettingStartedUrl READ gettingStartedUrl CONSTANT)
  Q_PROPERTY(bool startupFinished READ startupFinished NOTIFY servicesChanged)
  Q_PROPERTY(bool dataStoreReady READ dataStoreReady NOTIFY servicesChanged)
  Q_PROPERTY(bool providerManagerReady READ providerManagerReady NOTIFY servicesChanged)
  Q_PROPERTY(bool channelsReady READ channelsReady NOTIFY servicesChanged)
  Q_PROPERTY(bool virtualPathMapperReady READ virtualPathMapperReady NOTIFY servicesChanged)
  Q_PROPERTY(bool transcodingSessionManagerReady READ transcodingSessionManagerReady NOTIFY servicesChanged)
  Q_PROPERTY(QObject* statusViewModel READ statusViewModelObject CONSTANT)
  Q_PROPERTY(QObject* devicesViewModel READ devicesViewModelObject CONSTANT)
  Q_PROPERTY(QObject* settingsViewModel READ settingsViewModelObject CONSTANT)
  Q_PROPERTY(QObject* providersViewModel READ providersViewModelObject CONSTANT)
  // The size the window had when it was last resized, in any launch (700 by 500 until then).
  Q_PROPERTY(QSize savedWindowSize READ savedWindowSize CONSTANT)

 public:
  static constexpr const char* kHasShownTutorialKey = "hasShownTutorial";
  static constexpr const char* kGettingStartedUrlKey = "com.ostrel.Marquelle.gettingStartedURL";
  // {"width": …, "height": …} in pixels.
  static constexpr const char* kWindowSizeKey = "windowSize";
  static constexpr QSize kDefaultWindowSize{700, 500};
  static constexpr QSize kMinimumWindowSize{600, 400};
  // A size kept by hand or by another screen is cut to this.
  static constexpr QSize kLargestWindowSize{16384, 16384};

  struct Options {
    std::shared_ptr<UserDefaults> defaults;  // none: the standard store
    FirewallCheckFactory firewallCheckFactory;
  };

  MainWindowModel(ServerComposition& composition, Options options, QObject* parent = nullptr);
  ~MainWindowModel() override;

  // Runs the start-up composition once, in the background. Later calls do nothing.
  void start();
  // Waits for a running start-up to end (the caller then stops the composition).
  void waitForStartup();

  // The sidebar: one entry per screen, {id, label, symbol}, in order.
  QVariantList tabs() const;
  QString selectedTab() const { return selectedTab_; }
  void setSelectedTab(const QString& tab);
  bool showTutorial() const { return showTutorial_; }
  void setShowTutorial(bool show);
  QString gettingStartedUrl() const;

  // The window came into view: the first appearance ever shows the tutorial (the flag is stored
  // before the sheet shows).
  Q_INVOKABLE void windowAppeared();
  // The window is built again after it was closed: its screens start afresh on Locations.
  Q_INVOKABLE void windowReopened();
  // The Status screen is shown: re-read the ports, observe the coordinator and, once the services
  // exist, poll the sessions and connections.
  Q_INVOKABLE void statusScreenShown();
  QSize savedWindowSize() const;
  // Keeps the window's size for the next launch: cut to the window's minimum and to
  // kLargestWindowSize. A failed write is logged; the window keeps its size.
  Q_INVOKABLE void saveWindowSize(int width, int height);
  // Shows the Settings screen with its password field focused (the no-password notice).
  Q_INVOKABLE void showPasswordSetting();

  bool startupFinished() const { return startupFinished_; }
  bool dataStoreReady() const;
  bool virtualPathMapperReady() const { return virtualPathMapper_ != nullptr; }
  bool providerManagerReady() const { return providerManagerReady_; }
  // The channels manager and the store both exist.
  bool channelsReady() const { return channelsReady_; }
  bool transcodingSessionManagerReady() const { return transcodingSessionManager_ != nullptr; }
  StatusViewModel& statusViewModel() { return *statusViewModel_; }
  QObject* statusViewModelObject();
  QObject* devicesViewModelObject();
  QObject* settingsViewModelObject();
  QObject* providersViewModelObject();
  ServerComposition& composition() { return composition_; }

 signals:
  void selectedTabChanged();
  void showTutorialChanged();
  void servicesChanged();
  // The window should come forward (a second launch, the tray, the menu).
  void showWindowRequested();
  // The user asked to quit from the window (its Quit button, Ctrl+Q): the application ends.
  void quitRequested();

 private:
  void startupFinishedOnGuiThread();
  std::shared_ptr<UserDefaults> defaults() const;

  ServerComposition& composition_;
  Options options_;
  AppLogger logger_{"MainWindowModel"};
  std::unique_ptr<StatusViewModel> statusViewModel_;
  std::unique_ptr<DevicesViewModel> devicesViewModel_;
  std::unique_ptr<SettingsViewModel> settingsViewModel_;
  std::unique_ptr<ProvidersViewModel> providersViewModel_;

  QString selectedTab_ = QStringLiteral("locations");
  bool showTutorial_ = false;
  bool started_ = false;
  bool startupFinished_ = false;
  std::thread startupThread_;

  std::shared_ptr<NetworkingCoordinator> coordinator_;
  std::shared_ptr<ClientSessionManager> sessionManager_;
  std::shared_ptr<TranscodingSessionManager> transcodingSessionManager_;
  std::shared_ptr<VirtualPathMapper> virtualPathMapper_;
  bool dataStoreReady_ = false;
  bool providerManagerReady_ = false;
  bool channelsReady_ = false;
};

}  // namespace marquelle::ui
