#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "config/ObserverList.h"
#include "ui/GuiThreadPoster.h"

namespace marquelle {
class LocationsManager;
}  // namespace marquelle

namespace marquelle::ui {

// The Locations screen's view of the application's LocationsManager: one entry per location,
// {path, displayName, icon, available, overlap}, sorted by display name the way file names are sorted
// (case ignored, runs of digits by value; equal names keep the order they were added in). Every
// change goes straight to the manager; a refused name comes back with the manager's reason.
// Locations may lie inside one another (a file then belongs to the first in the order they were
// added): `overlap` says what that means for the location's files, empty when it overlaps none.
//
// Lives on the GUI thread; the manager's news is posted to it through GuiThreadPoster.
class LocationsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The window model whose services the screen uses; set once by the screen.
  Q_PROPERTY(QObject* mainModel READ mainModel WRITE setMainModel NOTIFY mainModelChanged)
  Q_PROPERTY(QVariantList locations READ locations NOTIFY locationsChanged)

 public:
  static constexpr const char* kDefaultIcon = "folder.fill";

  explicit LocationsViewModel(QObject* parent = nullptr);
  ~LocationsViewModel() override;

  QObject* mainModel() const { return mainModel_; }
  void setMainModel(QObject* model);
  QVariantList locations() const { return locations_; }

  // A folder the chooser handed back; anything but a local folder is ignored.
  Q_INVOKABLE void addLocation(const QUrl& folder);
  Q_INVOKABLE void removeLocation(const QString& path);
  // The removal the screen asked about, as the library allows it: refused while a library scan,
  // clean-up or validation runs (returns why, for the question to show), since each holds the
  // location's paths. Otherwise the location goes and the clean-up's scan starts at once, so
  // Library Cleanup lists the files left from it (their records stay until deleted there) instead
  // of "No Cleanup Needed". Returns empty then.
  Q_INVOKABLE QString removeAskedLocation(const QString& path);
  // Trimmed first; a name that trims to nothing is not sent. Returns why the manager refused the
  // name (for the row to show), empty when it took it or nothing was sent.
  Q_INVOKABLE QString setDisplayName(const QString& path, const QString& name);
  // The default symbol removes the custom one.
  Q_INVOKABLE void setIcon(const QString& path, const QString& symbol);

  // The manager whose locations are shown (tests hand one in directly).
  void setLocationsManager(std::shared_ptr<LocationsManager> manager);

 signals:
  void mainModelChanged();
  void locationsChanged();

 private:
  void reload();

  GuiThreadPoster poster_{this};
  QObject* mainModel_ = nullptr;
  std::shared_ptr<LocationsManager> manager_;
  ObserverToken token_;
  QVariantList locations_;
};

}  // namespace marquelle::ui
