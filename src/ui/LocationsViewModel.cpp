#include "ui/LocationsViewModel.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <QDir>
#include <QStringList>

#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "config/PathResolution.h"
#include "platform/Text.h"
#include "ui/MainWindowModel.h"

namespace marquelle::ui {
namespace {

// A location's folder as the library compares them: standardised, links resolved where it exists.
std::string comparablePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(paths::standardized(path), error);
  return error ? paths::standardized(path) : resolved.string();
}

bool isInside(const std::string& inner, const std::string& outer) {
  if (inner == outer) return false;
  const std::string prefix = outer.ends_with('/') ? outer : outer + "/";
  return inner.starts_with(prefix);
}

// What a location that overlaps others means for its files: each file belongs to the first
// location in the list that holds it (the order they were added in), and the library lists it
// under that location's name. Empty when it overlaps none.
QString overlapNote(const std::vector<std::string>& folders, const std::vector<std::string>& names,
                    std::size_t index) {
  QStringList notes;
  for (std::size_t other = 0; other < folders.size(); ++other) {
    if (other == index) continue;
    const std::string& name = names[other];
    const bool earlier = other < index;
    if (isInside(folders[index], folders[other])) {
      notes << QString::fromStdString(
          earlier ? fmt::format("Inside \u201c{0}\u201d, added before it: the library lists its files under "
                                "\u201c{0}\u201d.",
                                name)
                  : fmt::format("Inside \u201c{0}\u201d, added after it: the library lists its files here, not "
                                "under \u201c{0}\u201d.",
                                name));
    } else if (isInside(folders[other], folders[index])) {
      notes << QString::fromStdString(
          earlier ? fmt::format("Holds \u201c{0}\u201d, added before it: the library lists the files in "
                                "\u201c{0}\u201d under that name, not here.",
                                name)
                  : fmt::format("Holds \u201c{0}\u201d, added after it: the library lists the files in "
                                "\u201c{0}\u201d here, not under that name.",
                                name));
    }
  }
  return notes.join(QLatin1Char(' '));
}

}  // namespace

LocationsViewModel::LocationsViewModel(QObject* parent) : QObject(parent) {}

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
    const auto state = manager_->snapshot();
    std::vector<std::string> folders;
    std::vector<std::string> names;
    for (const auto& folder : state->folders) {
      const auto named = state->customDisplayNames.find(LocationsManager::locationKey(folder.path));
      folders.push_back(comparablePath(folder.path));
      names.push_back(named != state->customDisplayNames.end() ? named->second : paths::lastComponent(folder.path));
    }
    for (std::size_t index = 0; index < state->folders.size(); ++index) {
      const auto& folder = state->folders[index];
      const auto icon = state->customIcons.find(LocationsManager::locationKey(folder.path));
      rows.push_back(Row{
          QString::fromStdString(folder.path),
          QString::fromStdString(names[index]),
          icon != state->customIcons.end() ? QString::fromStdString(icon->second) : QString::fromLatin1(kDefaultIcon),
          folder.available,
          overlapNote(folders, names, index),
      });
    }
  }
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
  if (!manager_ || trimmed.isEmpty()) return {};
  const std::optional<std::string> refusal = manager_->setCustomDisplayName(trimmed.toStdString(), path.toStdString());
  return refusal ? QString::fromStdString(*refusal) : QString();
}

void LocationsViewModel::setIcon(const QString& path, const QString& symbol) {
  if (!manager_) return;
  if (symbol == QLatin1String(kDefaultIcon)) {
    manager_->setCustomIcon(std::nullopt, path.toStdString());
  } else {
    const std::string name = symbol.toStdString();
    manager_->setCustomIcon(std::string_view(name), path.toStdString());
  }
}

}  // namespace marquelle::ui
