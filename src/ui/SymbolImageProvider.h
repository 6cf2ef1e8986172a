#pragma once

#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

namespace marquelle::ui {

// Draws the symbols the screens name ("folder.fill", "gear", "exclamationmark.triangle.fill") from
// the bundled icon set, as "image://symbol/<name>" or "image://symbol/<name>?color=<colour>".
// A name without an icon draws the fallback "questionmark.square". Symbol names stay the
// identifiers that are stored and compared; only the drawing is looked up here.
//
// Concurrency: stateless; Qt may call it from its image-loading threads.
class SymbolImageProvider : public QQuickImageProvider {
 public:
  static constexpr const char* kProviderId = "symbol";
  static constexpr const char* kFallbackSymbol = "questionmark.square";

  SymbolImageProvider();

  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // The resource of a symbol's icon, or an empty text when the set has none.
  static QString iconResource(const QString& symbolName);
  // Every symbol name the set draws.
  static QStringList symbolNames();
};

}  // namespace marquelle::ui
