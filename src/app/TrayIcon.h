#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

namespace marquelle {

// The icon in the desktop's system tray with "Show Main Window" and "Quit". Made once the desktop
// has a tray: a panel that starts after the server (a desktop session that brings up its panel
// late, a panel restarted) is watched for, and the icon appears when it does. It is the way back to a closed window besides launching the server again
// (Ctrl+0 reaches only a focused window of the application: X11 has no global shortcuts), and its
// tool tip and menu say so.
//
// Lives on the GUI thread.
class TrayIcon : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // Whether the desktop has a tray now.
    std::function<bool()> trayAvailable = &QSystemTrayIcon::isSystemTrayAvailable;
    // How often a desktop without a tray is asked again.
    std::chrono::milliseconds checkInterval{2000};
  };

  explicit TrayIcon(QObject* parent = nullptr) : TrayIcon(Options{}, parent) {}
  explicit TrayIcon(Options options, QObject* parent = nullptr);
  bool isShown() const { return icon_ != nullptr; }
  QMenu* menu() { return menu_.get(); }
  static QString toolTipText();

 signals:
  void showMainWindowRequested();
  void quitRequested();
  // The icon was put in the tray (at once, or when a tray appeared).
  void shown();

 private:
  // Puts the icon in the tray when there is one; true once it is there.
  bool showIfTrayAvailable();

  Options options_;
  QTimer trayWatch_;  // runs while there is no tray
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace marquelle
