#pragma once

#include <memory>

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace marquelle {

// The icon in the desktop's system tray with "Show Main Window" and "Quit". Made only where the
// desktop has a tray. It is the way back to a closed window besides launching the server again
// (Ctrl+0 reaches only a focused window of the application: X11 has no global shortcuts), and its
// tool tip and menu say so.
//
// Lives on the GUI thread.
class TrayIcon : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(QObject* parent = nullptr);
  bool isShown() const { return icon_ != nullptr; }
  QMenu* menu() { return menu_.get(); }
  static QString toolTipText();

 signals:
  void showMainWindowRequested();
  void quitRequested();

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace marquelle
