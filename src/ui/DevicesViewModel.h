#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>

#include "config/DevicesManager.h"
#include "ui/GuiThreadPoster.h"

namespace marquelle::ui {

// The model behind the Devices screen: the known devices in the manager's order (least recently
// connected first), with their shortened identifiers and last-connection phrases, and forgetting.
//
// Lives on the GUI thread; the manager's changes (a login on a network thread, a removal) are
// posted here and the list is read afresh. `devices` notifies only when the list really changed.
class DevicesViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList devices READ deviceList NOTIFY devicesChanged)
  Q_PROPERTY(QString countText READ countText NOTIFY devicesChanged)

 public:
  explicit DevicesViewModel(std::shared_ptr<DevicesManager> manager, QObject* parent = nullptr);
  ~DevicesViewModel() override;

  // Forgets the device with this id at once (no confirmation).
  Q_INVOKABLE void removeDevice(const QString& id);
  // Forgets the devices at these positions of the list as shown, in ascending order of position.
  Q_INVOKABLE void removeDevicesAt(const QVariantList& positions);

  QVariantList deviceList() const;
  QString countText() const { return countText(static_cast<int>(devices_.size())); }

  static QString countText(int count);
  // The first 8 user-perceived characters followed by "..." when longer; the whole text otherwise.
  static QString shortIdentifier(const QString& identifier);
  // "5 minutes ago", "in 2 hours", "now": the units written out in full.
  static QString relativeText(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point now);

 signals:
  void devicesChanged();

 private:
  void reload();

  std::shared_ptr<DevicesManager> manager_;
  std::vector<KnownDevice> devices_;
  GuiThreadPoster poster_{this};
  ObserverToken observation_;
};

}  // namespace marquelle::ui
