#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include "logging/AppLogger.h"

namespace marquelle {

// One server per user: the first launch listens on a private local socket; a later launch finds
// it, asks it to show its window and ends instead of starting a second server. The command that
// sets the password without the window uses the same socket to have the running server read the
// key store again.
//
// Lives on the GUI thread.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The socket is `socketPath`; the default lies in the user's private runtime folder
  // ($XDG_RUNTIME_DIR), else in the temporary folder under a name that names the user.
  explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);

  // True when this process is the one instance (it now listens); false when a running instance
  // answered and was asked to show its window.
  bool claim();
  static QString defaultSocketPath();
  // Tells a running instance that the password in the key store changed (the message carries no
  // secret: the instance reads the key store again). False when no instance answers.
  static bool announcePasswordChange(const QString& socketPath = defaultSocketPath());

 signals:
  void activationRequested();
  void passwordChangeAnnounced();

 private:
  QString socketPath_;
  QLocalServer server_;
  AppLogger logger_{"SingleInstance"};
};

}  // namespace marquelle
