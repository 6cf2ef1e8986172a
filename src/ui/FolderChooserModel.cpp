/*
 * Lists the subfolders of the folder shown and converts between folder addresses and local paths.
 * setFolder rebuilds the listing and then notifies; goUp goes through it with the parent's
 * address. The other methods derive their answers from localPath.
 */
#include "ui/FolderChooserModel.h"

#include <QDir>
#include <QFileInfo>
#include <QVariantMap>

namespace marquelle::ui {

void FolderChooserModel::setFolder(const QUrl& folder) {
  folder_ = folder;
  folders_.clear();
  // An address that is not local gives an empty path, which leaves the list empty but still
  // notifies.
  const QString shown = path();
  if (!shown.isEmpty()) {
    const QDir dir(shown);
    const QStringList names =
        dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : names) {
      folders_.append(QVariantMap{{QStringLiteral("name"), name},
                                  {QStringLiteral("url"), QUrl::fromLocalFile(dir.filePath(name))}});
    }
  }
  emit folderChanged();
}

QString FolderChooserModel::localPath(const QUrl& folder) const {
  if (!folder.isLocalFile()) return {};
  // Cleaning drops a trailing separator; with "/music/" left as it is, nameOf would find an empty
  // last name.
  return QDir::cleanPath(folder.toLocalFile());
}

QString FolderChooserModel::nameOf(const QUrl& folder) const {
  const QString path = localPath(folder);
  if (path.isEmpty() || path == QStringLiteral("/")) return path;
  return QFileInfo(path).fileName();
}

QUrl FolderChooserModel::parentOf(const QUrl& folder) const {
  const QString path = localPath(folder);
  if (path.isEmpty()) return folder;
  if (path == QStringLiteral("/")) return QUrl::fromLocalFile(path);
  return QUrl::fromLocalFile(QFileInfo(path).path());
}

QUrl FolderChooserModel::homeFolder() const { return QUrl::fromLocalFile(QDir::homePath()); }

void FolderChooserModel::goUp() {
  if (!atRoot()) setFolder(parentOf(folder_));
}

}  // namespace marquelle::ui
