#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace marquelle::ui {

// The folder chooser's view of the file system: the folder shown, the folders inside it and the
// way up. Addresses are read and made by the rules of file addresses (QUrl::toLocalFile and
// QUrl::fromLocalFile), never by cutting their text, so a folder called "a#b", "100%" or "why?"
// stays itself through going in, going up, listing and Open. (Qt's FolderListModel reads its folder
// back as an address and loses everything from a "#" or "?" on, so the listing is made here.)
//
// Lives on the GUI thread. A folder is read when it is shown; hidden folders are left out.
class FolderChooserModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The folder whose folders are listed.
  Q_PROPERTY(QUrl folder READ folder WRITE setFolder NOTIFY folderChanged)
  // Its local path, without a trailing separator but for the root.
  Q_PROPERTY(QString path READ path NOTIFY folderChanged)
  Q_PROPERTY(bool atRoot READ atRoot NOTIFY folderChanged)
  // The folders inside it, {name, url}, by name with case ignored.
  Q_PROPERTY(QVariantList folders READ folders NOTIFY folderChanged)

 public:
  explicit FolderChooserModel(QObject* parent = nullptr) : QObject(parent) {}

  QUrl folder() const { return folder_; }
  void setFolder(const QUrl& folder);
  QString path() const { return localPath(folder_); }
  bool atRoot() const { return path() == QStringLiteral("/"); }
  QVariantList folders() const { return folders_; }

  // The local path of `folder`, as `path` gives it; empty for an address that is not a local file.
  Q_INVOKABLE QString localPath(const QUrl& folder) const;
  // The last name of the path; "/" for the root, empty for an address that is not local.
  Q_INVOKABLE QString nameOf(const QUrl& folder) const;
  // The address of the folder that holds `folder`; the root's is the root.
  Q_INVOKABLE QUrl parentOf(const QUrl& folder) const;
  // The user's home folder, where the chooser opens.
  Q_INVOKABLE QUrl homeFolder() const;
  // Shows the folder that holds the one shown; nothing at the root.
  Q_INVOKABLE void goUp();

 signals:
  void folderChanged();

 private:
  QUrl folder_;
  QVariantList folders_;
};

}  // namespace marquelle::ui
