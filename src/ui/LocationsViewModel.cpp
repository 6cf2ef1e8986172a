/*
 * Turns the manager's locations into a sorted list of maps for a screen and forwards the screen's
 * edits to the manager. Edits do not touch the list themselves: the manager's observer posts
 * reload(), which rebuilds it from one snapshot and signals only if the result differs. Methods
 * that can be refused return the manager's reason, and an empty string otherwise.
 */
#include "ui/LocationsViewModel.h"

#include <algorithm>
#include <filesystem>

#include <QDir>

#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/PathResolution.h"
#include "platform/Text.h"
#include "ui/LocationOverlap.h"
#include "ui/MainWindowModel.h"

namespace marquelle::ui {
namespace {

// A location's folder as the library compares them: standardised, links resolved where it exists.
std::string comparablePath(const std::string& path) {
  std::error_code error;
  // The error_code overload reports failure without throwing a filesystem error. Parts that do not
  // exist are kept: with /mnt/a linking to /data/a, /mnt/a/new becomes /data/a/new even when `new`
  // is absent.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(paths::standardized(path), error);
  return error ? paths::standardized(path) : resolved.string();
}

}  // namespace

LocationsViewModel::LocationsViewModel(QObject* parent) : QObject(parent) {}

// Posted reloads capture `this`, so the poster is detached before the members are destroyed.
LocationsViewModel::~LocationsViewModel() { poster_.detach(); }

void LocationsViewModel::setMainModel(QObject* model) {
  if (model == mainModel_) return;
  mainModel_ = model;
  if (auto* window = qobject_cast<MainWindowModel*>(model)) {
    setLocationsManager(window->composition().locationsManager());
  }
  emit mainModelChanged();
}

void LocationsViewModel::setLocationsManager(std::shared_ptr<LocationsManager> manager) {
  manager_ = std::move(manager);
  // The old subscription is dropped before a new one is made. With a null manager none follows,
  // and reload() then empties the list.
  token_.reset();
  if (manager_) {
    const auto poster = poster_;
    token_ = manager_->observe([poster, this] { poster.post([this] { reload(); }); });
  }
  reload();
}

void LocationsViewModel::reload() {
  struct Row {
    QString path;
    QString displayName;
    QString icon;
    bool available;
    QString overlap;
  };
  std::vector<Row> rows;
  if (manager_) {
    // Folders, names and icons all come from this one snapshot, so a change made meanwhile cannot
    // mix two states in a row.
    const auto state = manager_->snapshot();
    std::vector<std::string> folders;
    std::vector<std::string> names;
    for (const auto& folder : state->folders) {
      const auto named = state->customDisplayNames.find(LocationsManager::locationKey(folder.path));
      folders.push_back(comparablePath(folder.path));
      names.push_back(named != state->customDisplayNames.end() ? named->second : paths::lastComponent(folder.path));
    }
    // A second pass, because each overlap note needs the folders and names of all locations.
    // `index` is the place in the order of adding, which decides who lists a shared file.
    for (std::size_t index = 0; index < state->folders.size(); ++index) {
      const auto& folder = state->folders[index];
      const auto icon = state->customIcons.find(LocationsManager::locationKey(folder.path));
      rows.push_back(Row{
          QString::fromStdString(folder.path),
          QString::fromStdString(names[index]),
          icon != state->customIcons.end() ? QString::fromStdString(icon->second) : QString::fromLatin1(kDefaultIcon),
          folder.available,
          locationOverlapNote(folders, names, index),
      });
    }
  }
  // Sorting waits until the notes are made, as they depend on the order of adding. If "Disc 10"
  // was added before "Disc 2", the note treats "Disc 10" as first although "Disc 2" is shown above
  // it.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return text::naturalLess(a.displayName.toStdString(), b.displayName.toStdString());
  });
  QVariantList list;
  for (const auto& row : rows) {
    list.append(QVariantMap{{QStringLiteral("path"), row.path},
                            {QStringLiteral("displayName"), row.displayName},
                            {QStringLiteral("icon"), row.icon},
                            {QStringLiteral("available"), row.available},
                            {QStringLiteral("overlap"), row.overlap}});
  }
  if (list == locations_) return;
  locations_ = std::move(list);
  emit locationsChanged();
}

void LocationsViewModel::addLocation(const QUrl& folder) {
  if (!manager_ || !folder.isLocalFile()) return;
  // cleanPath() works on the text alone: /data//films/../music/ is added as /data/music.
  manager_->addLocation(QDir::cleanPath(folder.toLocalFile()).toStdString());
}

void LocationsViewModel::removeLocation(const QString& path) {
  if (manager_) manager_->removeLocation(path.toStdString());
}

QString LocationsViewModel::removeAskedLocation(const QString& path) {
  if (!manager_) return {};
  const std::optional<std::string> refusal = manager_->removeLocationIfAllowed(path.toStdString());
  return refusal ? QString::fromStdString(*refusal) : QString();
}

QString LocationsViewModel::setDisplayName(const QString& path, const QString& name) {
  const QString trimmed = name.trimmed();
  // An empty result does not prove the name was stored: it is also returned for a blank name or
  // when there is no manager.
  if (!manager_ || trimmed.isEmpty()) return {};
  const std::optional<std::string> refusal = manager_->setCustomDisplayName(trimmed.toStdString(), path.toStdString());
  return refusal ? QString::fromStdString(*refusal) : QString();
}

void LocationsViewModel::setIcon(const QString& path, const QString& symbol) {
  if (!manager_) return;
  if (symbol == QLatin1String(kDefaultIcon)) {
    // The default is stored as no icon at all, and reload() fills in kDefaultIcon for a location
    // without an entry.
    manager_->setCustomIcon(std::nullopt, path.toStdString());
  } else {
    // The string_view passed below points into this string, which must therefore live until the
    // call returns.
    const std::string name = symbol.toStdString();
    manager_->setCustomIcon(std::string_view(name), path.toStdString());
  }
}

}  // namespace marquelle::ui
