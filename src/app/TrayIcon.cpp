#include "app/TrayIcon.h"

#include <QIcon>
#include <QPixmap>

#include "ui/SymbolImageProvider.h"

namespace marquelle {

QString TrayIcon::toolTipText() {
  return QStringLiteral(
      "Marquelle Server is running. Click here, or launch Marquelle Server again, to show its window.");
}

TrayIcon::TrayIcon(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
  QAction* show = menu_->addAction(QStringLiteral("Show Main Window"));
  show->setShortcut(QKeySequence(QStringLiteral("Ctrl+0")));
  show->setToolTip(QStringLiteral("Shows the window; launching Marquelle Server again does too"));
  connect(show, &QAction::triggered, this, &TrayIcon::showMainWindowRequested);
  menu_->addSeparator();
  connect(menu_->addAction(QStringLiteral("Quit")), &QAction::triggered, this, &TrayIcon::quitRequested);

  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  ui::SymbolImageProvider symbols;
  QSize size;
  const QImage image =
      symbols.requestImage(QStringLiteral("play.rectangle.fill?color=%23007aff"), &size, QSize(64, 64));
  icon_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(image)));
  icon_->setToolTip(toolTipText());
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) emit showMainWindowRequested();
  });
  icon_->show();
}

}  // namespace marquelle
