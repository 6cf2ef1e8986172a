#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <QLocalServer>
#include <QObject>
#include <QString>

#include "app/InstanceLock.h"
#include "logging/AppLogger.h"

namespace marquelle {

// One server per user: the first launch listens on a private local socket; a later launch finds
// it, asks it to show its window and ends instead of starting a second server; the running one
// answers what it did (a server without a display has no window to show, and says how clients
// reach it instead), and the later launch prints that answer. The command that
// sets the password without the window uses the same socket to have the running server read the
// key store again.
//
// Only the user's own processes are heard or told anything: the socket lies in a folder only the
// user can enter (checked before every use: a folder that is not private is refused), and both
// ends check the other's user id (SO_PEERCRED) and refuse, saying so, a peer of another user.
//
// A folder that is refused (another user made its name first in a shared temporary folder) keeps
// being refused; the instance also holds its InstanceLock (a lock on a file in the user's own
// caches folder and a witness beside it) while it runs, so a launch that cannot use the socket
// still knows whether a server runs: the first says that other launches cannot reach it and what
// to do, a later one says that it cannot reach the running server instead of starting a second
// one. A launch that finds the lock or the witness held by this user starts no server; one that
// can trust neither (the lock cannot be opened and another user holds the witness's name) starts
// none either, and says why. A server that runs without its lock or its witness says so with the
// folder warning.
//
// Lives on the GUI thread.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The socket is `socketPath`; the default lies in the user's private runtime folder
  // ($XDG_RUNTIME_DIR), else in a folder of the temporary folder that names the user and only the
  // user can enter (created 0700).
  // `lockFolder`: where the instance lock lies; empty: the application's caches folder.
  explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr,
                          std::filesystem::path lockFolder = {});
  ~SingleInstance() override;

  // True when this process is the one instance (it now listens, or nobody can reach it: then
  // `startupWarning()` says so and what to do); false when a running instance answered and was
  // asked to show its window, or runs but cannot be reached. Then `runningInstanceAnswer()` is what
  // it said, or why it cannot be reached (`runningInstanceUnreachable()`).
  bool claim();
  const std::string& runningInstanceAnswer() const { return runningInstanceAnswer_; }
  bool runningInstanceUnreachable() const { return runningInstanceUnreachable_; }
  const std::string& startupWarning() const { return startupWarning_; }
  // What this instance answers a later launch that asks for the window, after telling
  // `activationRequested`. Without one it answers that it shows its window.
  void setActivationAnswer(std::function<std::string()> answer) { activationAnswer_ = std::move(answer); }
  // The answer of an instance that shows its window (and of one too old to answer at all).
  static constexpr const char* kShowingAnswer = "Marquelle Server is already running; showing its window.\n";
  static QString defaultSocketPath();
  // Tells a running instance that the password in the key store changed (the message carries no
  // secret: the instance reads the key store again). False when no instance answers, and when the
  // socket's folder is not private or another user listens there: then `refusal` says so.
  static bool announcePasswordChange(const QString& socketPath = defaultSocketPath(), std::string* refusal = nullptr);

 signals:
  void activationRequested();
  void passwordChangeAnnounced();
  // The running server lost its instance lock and cannot take it again: `warning` says so and what
  // to do (said once).
  void instanceLockLost(const QString& warning);

 private:
  QString socketPath_;
  InstanceLock lock_;
  bool runningInstanceUnreachable_ = false;
  std::string startupWarning_;
  QLocalServer server_;
  std::function<std::string()> activationAnswer_;
  std::string runningInstanceAnswer_;
  AppLogger logger_{"SingleInstance"};
};

}  // namespace marquelle
