#pragma once

#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariant>

namespace marquelle {
class ProviderManager;
class SettingsManager;
namespace ui {
class ProvidersViewModel;
class SettingsViewModel;
}  // namespace ui
namespace testing {
class FakeHttpServer;
class ScreenTestServices;
}  // namespace testing
}  // namespace marquelle

namespace marquelle::testing {

// What the Devices, Providers and Settings screen tests reach beyond the shared services: known
// devices put in place, settings models over a settings manager read afresh from the private home,
// what is stored, and local fake TMDB and OMDB services.
class AdminScreenServices : public QObject {
  Q_OBJECT

 public:
  explicit AdminScreenServices(ScreenTestServices& services, QObject* parent = nullptr);
  ~AdminScreenServices() override;

  // Records a device as a login does, `secondsAgo` before now, in the running server.
  Q_INVOKABLE void addDevice(const QString& id, const QString& name, const QString& identifier, int secondsAgo);
  Q_INVOKABLE void clearDevices();
  // Logs a WebSocket client in to the running server as `deviceName` (identifier "<name>-ID")
  // and closes it again, so it holds none of the connections a client address may open.
  Q_INVOKABLE bool logInOnce(const QString& deviceName, const QString& password);
  Q_INVOKABLE int knownDeviceCount() const;

  // A settings model over a new settings manager that reads what is stored now (so its values at
  // start are the stored ones).
  Q_INVOKABLE QObject* freshSettingsModel();
  Q_INVOKABLE bool checkPassword(const QString& candidate) const;
  // Removes the stored password through the latest settings model's manager (no password set).
  Q_INVOKABLE void removePassword();
  Q_INVOKABLE QVariant storedDefault(const QString& key) const;
  Q_INVOKABLE void removeDefault(const QString& key);

  // Local HTTPS stand-ins for TMDB and OMDB, set as the services to use. TMDB accepts the read
  // access token `goodToken` (a token beginning "slow" is accepted only once answerSlowChecks()
  // lets it, or after 30 s), OMDB the key "goodkey"; an OMDB key "page" gets an HTML page.
  Q_INVOKABLE void startFakeMetadataServices(const QString& goodToken);
  Q_INVOKABLE void answerSlowChecks();
  // A providers model over a new provider manager that talks to the fakes.
  Q_INVOKABLE QObject* freshProvidersModel();
  // The stored providers, each {id, type, apiKey}, in order.
  Q_INVOKABLE QVariantList storedProviders() const;
  Q_INVOKABLE void clearProviders();
  Q_INVOKABLE int requestCount(const QString& path) const;
  Q_INVOKABLE QString lastAuthorization() const;

 private:
  ScreenTestServices& services_;
  // Held answers to "slow" tokens, shared with the fake service's thread.
  struct HeldAnswers;
  std::shared_ptr<HeldAnswers> heldAnswers_;
  std::unique_ptr<FakeHttpServer> metadataServer_;
  std::vector<std::shared_ptr<ProviderManager>> providerManagers_;
  std::vector<std::unique_ptr<ui::ProvidersViewModel>> providerModels_;
  std::vector<std::shared_ptr<SettingsManager>> settingsManagers_;
  std::vector<std::unique_ptr<ui::SettingsViewModel>> settingsModels_;
};

}  // namespace marquelle::testing
