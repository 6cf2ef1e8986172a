#pragma once

#include <filesystem>
#include <string>

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include "logging/AppLogger.h"

namespace marquelle {

// What tells, without the single-instance socket, whether a server of this user runs: an `flock` on
// a file in the user's caches folder, and beside it a witness no file operation reaches, a socket
// in the abstract namespace named from the user and the lock folder's device and inode (so every
// path that reaches the folder, a link or a bind mount of it included, finds one witness; the peer's
// user id is checked with SO_PEERCRED). A server that runs holds both; a launch that finds either
// held by this user knows that one runs.
//
// A file can be removed, made unreadable or replaced while the server runs, and a new file at the
// same path would be a new lock: once watching, the holder checks every 2 s that the path still
// names its file and takes the lock again when it does not, saying once when it cannot.
//
// Lives on the GUI thread.
class InstanceLock : public QObject {
  Q_OBJECT

 public:
  // `lockFolder`: where the lock lies; empty: the application's caches folder.
  explicit InstanceLock(std::filesystem::path lockFolder = {}, QObject* parent = nullptr);
  ~InstanceLock() override;

  enum class Lock { held, heldByAnother, unavailable };
  enum class Witness { held, heldByThisUser, unavailable };
  // What taking both came to; each problem says why its part is unavailable.
  struct Claim {
    Lock lock = Lock::unavailable;
    std::string lockProblem;
    Witness witness = Witness::unavailable;
    std::string witnessProblem;
    // A server of this user holds one of them.
    bool anotherRuns() const { return lock == Lock::heldByAnother || witness == Witness::heldByThisUser; }
    // What a server that runs with this claim says on standard output and in the day log: why it
    // runs without its lock or its witness (empty when it holds both).
    std::string warnings() const;
  };
  // Takes the lock and the witness (what is already held stays held).
  Claim take();
  // Checks the held lock every 2 s from now on (see class comment).
  void watch();
  // Gives up both, for a launch that does not run the server.
  void release();

  std::filesystem::path lockFile() const;
  // The witness's name in the abstract namespace (without the leading zero byte):
  // "marquelle-server-<uid>-" and a digest of the lock folder's device and inode and the lock's
  // name (of the folder's resolved path while the folder cannot be looked at).
  static std::string witnessName(const std::filesystem::path& lockFile);
  static std::string lockWarning(const std::string& problem);
  static std::string witnessWarning(const std::string& problem);

 signals:
  // The held lock was lost and cannot be taken again: `warning` says so and what to do (said once).
  void lost(const QString& warning);

 private:
  Lock takeLock(std::string& problem);
  Witness takeWitness(std::string& problem);
  void check();

  std::filesystem::path lockFolder_;
  int lockDescriptor_ = -1;
  int witnessDescriptor_ = -1;
  QSocketNotifier* witnessNotifier_ = nullptr;  // accepts and closes what connects to the witness
  QTimer watch_;
  bool lossReported_ = false;
  AppLogger logger_{"SingleInstance"};
};

}  // namespace marquelle
