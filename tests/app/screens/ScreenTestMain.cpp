#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "AdminScreenServices.h"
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
    if (!admin_) admin_ = new marquelle::testing::AdminScreenServices(*services_, this);
    engine->rootContext()->setContextProperty(QStringLiteral("admin"), admin_);
  }
  void cleanupTestCase() {
    delete admin_;
    admin_ = nullptr;
    delete services_;
    services_ = nullptr;
  }

 private:
  marquelle::testing::ScreenTestServices* services_ = nullptr;
  marquelle::testing::AdminScreenServices* admin_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(app_screens, ScreenTestSetup)

#include "ScreenTestMain.moc"
