// What the screen tests measure on the window as drawn, as the QML singleton
// MarquelleTest.ScreenImages: contrast between colours as people read them (relative luminance),
// the colour behind a text, and how much of the picture a focus change visibly alters.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <QColor>
#include <QImage>
#include <QObject>
#include <QQuickWindow>
#include <QRectF>
#include <QVariant>
#include <QtQml/qqml.h>

namespace marquelle::testing {

namespace {

double channelLuminance(double value) {
  return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double relativeLuminance(QRgb colour) {
  return 0.2126 * channelLuminance(qRed(colour) / 255.0) + 0.7152 * channelLuminance(qGreen(colour) / 255.0) +
         0.0722 * channelLuminance(qBlue(colour) / 255.0);
}

double ratio(QRgb a, QRgb b) {
  const double la = relativeLuminance(a);
  const double lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QImage imageOf(const QVariant& value) { return value.value<QImage>().convertToFormat(QImage::Format_RGB32); }

QRect pixelsOf(const QImage& image, const QRectF& area) { return area.toAlignedRect().intersected(image.rect()); }

}  // namespace

class ScreenImages : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The window as it is drawn now.
  Q_INVOKABLE QVariant grab(QObject* window) const {
    auto* quickWindow = qobject_cast<QQuickWindow*>(window);
    return quickWindow ? QVariant::fromValue(quickWindow->grabWindow()) : QVariant();
  }

  // The contrast ratio (1 to 21) of a text colour, drawn at `opacity`, over an opaque background.
  Q_INVOKABLE double contrast(const QColor& text, double opacity, const QColor& background) const {
    const double alpha = std::clamp(text.alphaF() * opacity, 0.0, 1.0);
    const auto blend = [alpha](int over, int under) {
      return static_cast<int>(std::lround(over * alpha + under * (1.0 - alpha)));
    };
    const QRgb drawn = qRgb(blend(text.red(), background.red()), blend(text.green(), background.green()),
                            blend(text.blue(), background.blue()));
    return ratio(drawn, background.rgb());
  }

  // The commonest colour of `area` (window coordinates): behind a line of text it is the
  // background, since glyphs cover little and spread over many shades.
  Q_INVOKABLE QColor dominantColour(const QVariant& image, const QRectF& area) const {
    const QImage picture = imageOf(image);
    const QRect pixels = pixelsOf(picture, area);
    std::unordered_map<QRgb, int> counts;
    QRgb best = 0;
    int bestCount = -1;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
      for (int x = pixels.left(); x <= pixels.right(); ++x) {
        const QRgb colour = line[x] | 0xff000000u;
        const int count = ++counts[colour];
        if (count > bestCount) {
          best = colour;
          bestCount = count;
        }
      }
    }
    return bestCount < 0 ? QColor() : QColor::fromRgb(best);
  }

  // How many pixels of `area` differ between two pictures by at least `minimumContrast`: what a
  // focus ring adds that people can see, where a faint change (a darker border on a blue switch)
  // counts for nothing.
  Q_INVOKABLE int visiblyChangedPixels(const QVariant& before, const QVariant& after, const QRectF& area,
                                       double minimumContrast) const {
    const QImage first = imageOf(before);
    const QImage second = imageOf(after);
    if (first.size() != second.size()) return -1;
    const QRect pixels = pixelsOf(first, area);
    int changed = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
      const auto* a = reinterpret_cast<const QRgb*>(first.constScanLine(y));
      const auto* b = reinterpret_cast<const QRgb*>(second.constScanLine(y));
      for (int x = pixels.left(); x <= pixels.right(); ++x) {
        if (a[x] != b[x] && ratio(a[x], b[x]) >= minimumContrast) ++changed;
      }
    }
    return changed;
  }
};

namespace {
const int registered = [] {
  qmlRegisterSingletonType<ScreenImages>("MarquelleTest", 1, 0, "ScreenImages",
                                         [](QQmlEngine*, QJSEngine*) -> QObject* { return new ScreenImages; });
  return 0;
}();
}  // namespace

}  // namespace marquelle::testing

#include "ScreenImages.moc"
