/*
 * Turns an image id into a picture. The id is split at its first "?": the part before it is
 * resolved to a bundled SVG through iconResource, and the part after it may carry a colour. The
 * icon is then rendered onto a transparent image and tinted if that colour is valid. No state is
 * kept between calls, so they need no order.
 */
#include "ui/SymbolImageProvider.h"

#include <algorithm>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QUrlQuery>

namespace marquelle::ui {

namespace {

constexpr const char* kIconFolder = ":/Marquelle/icons/";
constexpr int kDefaultSize = 32;
constexpr int kMaximumSize = 512;

}  // namespace

SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QString SymbolImageProvider::iconResource(const QString& symbolName) {
  // Names are dotted words; anything else (a path, a URL) has no icon.
  static const QRegularExpression allowed(QStringLiteral("^[a-z0-9]+(\\.[a-z0-9]+)*$"));
  if (!allowed.match(symbolName).hasMatch()) return {};
  const QString resource = QString::fromLatin1(kIconFolder) + symbolName + QStringLiteral(".svg");
  return QFile::exists(resource) ? resource : QString();
}

QStringList SymbolImageProvider::symbolNames() {
  QStringList names;
  for (const QString& file : QDir(QString::fromLatin1(kIconFolder)).entryList({QStringLiteral("*.svg")}, QDir::Files)) {
    // Drops the four characters of ".svg", so "gear.svg" becomes "gear".
    names.append(file.chopped(4));
  }
  return names;
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype queryStart = id.indexOf(QLatin1Char('?'));
  const QString name = queryStart < 0 ? id : id.left(queryStart);
  const QUrlQuery query(queryStart < 0 ? QString() : id.mid(queryStart + 1));

  QString resource = iconResource(name);
  if (resource.isEmpty()) resource = iconResource(QString::fromLatin1(kFallbackSymbol));

  const int width = std::clamp(requestedSize.width() > 0 ? requestedSize.width() : kDefaultSize, 1, kMaximumSize);
  // A missing height follows the clamped width: 24x0 gives 24x24, 0x0 gives 32x32, and 1000x20
  // gives 512x20.
  const int height = std::clamp(requestedSize.height() > 0 ? requestedSize.height() : width, 1, kMaximumSize);
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, and the tint below depends on the alpha around the
  // shape being zero.
  image.fill(Qt::transparent);
  {
    QSvgRenderer renderer(resource);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    // The icons are drawn in one colour; a requested colour replaces it, keeping the shape.
    const QColor colour(query.queryItemValue(QStringLiteral("color")));
    if (colour.isValid()) {
      // SourceIn multiplies the fill by the alpha already drawn, so soft edges stay soft and empty
      // pixels stay empty.
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(image.rect(), colour);
    }
  }
  if (size) *size = image.size();
  return image;
}

}  // namespace marquelle::ui
