#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "ScreenTestServices.h"
#include "ui/SymbolImageProvider.h"

Q_IMPORT_QML_PLUGIN(MarquellePlugin)

// Gives every screen test file the bundled icons, the Marquelle module and the test services.
class ScreenTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    engine->addImageProvider(marquelle::ui::SymbolImageProvider::kProviderId, new marquelle::ui::SymbolImageProvider);
    if (!services_) services_ = new marquelle::testing::ScreenTestServices(this);
    engine->rootContext()->setContextProperty(QStringLiteral("services"), services_);
  }
  void cleanupTestCase() {
    delete services_;
    services_ = nullptr;
  }

 private:
  marquelle::testing::ScreenTestServices* services_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(app_screens, ScreenTestSetup)

#include "ScreenTestMain.moc"
