/*
 * Draws the SVG from the application's resources once for each icon size, so that small icons are
 * rendered and not scaled down, and hands the result to Qt along with the desktop entry's name.
 */
#include "app/ApplicationIdentity.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace marquelle {

QIcon ApplicationIdentity::icon() {
  QSvgRenderer drawing(QStringLiteral(":/marquelle/marquelle-server.svg"));
  QIcon icon;
  for (const int size : kIconSizes) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawing.render(&painter);
    // The painter must let go of the image before it is converted.
    painter.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

void ApplicationIdentity::apply() {
  QGuiApplication::setWindowIcon(icon());
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
}

}  // namespace marquelle
