#include "app/TrayIcon.h"

#include "app/ApplicationIdentity.h"

namespace marquelle {

QString TrayIcon::toolTipText() {
  return QStringLiteral(
      "Marquelle Server is running. Click here, or launch Marquelle Server again, to show its window.");
}

TrayIcon::TrayIcon(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), menu_(std::make_unique<QMenu>()) {
  QAction* show = menu_->addAction(QStringLiteral("Show Main Window"));
  // No key beside it: the window's Ctrl+0 works only while a window of the program has the focus,
  // never from the tray's menu, where no window has it.
  show->setToolTip(QStringLiteral("Shows the window; launching Marquelle Server again does too"));
  connect(show, &QAction::triggered, this, &TrayIcon::showMainWindowRequested);
  menu_->addSeparator();
  connect(menu_->addAction(QStringLiteral("Quit")), &QAction::triggered, this, &TrayIcon::quitRequested);

  if (showIfTrayAvailable()) return;
  // No tray yet: the desktop's panel may start after the server. Asking is cheap (one look at
  // who owns the tray), and it stops once the icon is shown.
  trayWatch_.setInterval(options_.checkInterval);
  connect(&trayWatch_, &QTimer::timeout, this, [this] {
    if (showIfTrayAvailable()) trayWatch_.stop();
  });
  trayWatch_.start();
}

bool TrayIcon::showIfTrayAvailable() {
  if (icon_) return true;
  if (!options_.trayAvailable()) return false;
  icon_ = std::make_unique<QSystemTrayIcon>(ApplicationIdentity::icon());
  icon_->setToolTip(toolTipText());
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) emit showMainWindowRequested();
  });
  // Once made, the icon stays: Qt puts it back itself when the tray is replaced (a panel restart).
  icon_->show();
  emit shown();
  return true;
}

}  // namespace marquelle
