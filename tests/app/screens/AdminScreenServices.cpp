#include "AdminScreenServices.h"

#include <chrono>

#include "ScreenTestServices.h"
#include "composition/ServerComposition.h"
#include "config/DevicesManager.h"
#include "config/SettingsManager.h"
#include "platform/KeychainStore.h"
#include "platform/UserDefaults.h"
#include "ui/MainWindowModel.h"
#include "ui/SettingsViewModel.h"

namespace marquelle::testing {

namespace {

ServerComposition& compositionOf(ScreenTestServices& services) {
  return static_cast<ui::MainWindowModel*>(services.mainModel())->composition();
}

}  // namespace

AdminScreenServices::AdminScreenServices(ScreenTestServices& services, QObject* parent)
    : QObject(parent), services_(services) {}

AdminScreenServices::~AdminScreenServices() {
  settingsModels_.clear();
  settingsManagers_.clear();
}

void AdminScreenServices::addDevice(const QString& id, const QString& name, const QString& identifier,
                                    int secondsAgo) {
  const auto when = std::chrono::system_clock::now() - std::chrono::seconds(secondsAgo);
  compositionOf(services_).devicesManager()->addDevice(
      KnownDevice{id.toStdString(), name.toStdString(), identifier.toStdString(),
                  std::chrono::time_point_cast<std::chrono::seconds>(when)});
}

void AdminScreenServices::clearDevices() {
  auto& devices = *compositionOf(services_).devicesManager();
  for (const auto& device : devices.devices()) devices.removeDevice(device.id);
}

int AdminScreenServices::knownDeviceCount() const {
  return static_cast<int>(compositionOf(services_).devicesManager()->devices().size());
}

QObject* AdminScreenServices::freshSettingsModel() {
  compositionOf(services_);  // the private home is in place once the server is composed
  auto manager = std::make_shared<SettingsManager>(UserDefaults::standard(), std::make_shared<KeychainStore>());
  settingsModels_.push_back(std::make_unique<ui::SettingsViewModel>(manager));
  settingsManagers_.push_back(std::move(manager));
  return settingsModels_.back().get();
}

bool AdminScreenServices::checkPassword(const QString& candidate) const {
  if (settingsManagers_.empty()) return false;
  return settingsManagers_.back()->checkPassword(candidate.toStdString());
}

QVariant AdminScreenServices::storedDefault(const QString& key) const {
  const auto defaults = UserDefaults::standard();
  const std::string name = key.toStdString();
  if (!defaults->contains(name)) return {};
  if (const auto text = defaults->stringValue(name)) return QString::fromStdString(*text);
  if (const auto number = defaults->integerValue(name)) return QVariant::fromValue<qlonglong>(*number);
  if (const auto flag = defaults->boolValue(name)) return *flag;
  return {};
}

void AdminScreenServices::removeDefault(const QString& key) { UserDefaults::standard()->remove(key.toStdString()); }

}  // namespace marquelle::testing
