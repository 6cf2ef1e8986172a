#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "AdminScreenServices.h"
#include "ScreenTestServices.h"
#include "support/CrashStack.h"
#include "ui/SymbolImageProvider.h"

Q_IMPORT_QML_PLUGIN(MarquellePlugin)

// Gives every screen test file the bundled icons, the Marquelle module and the test services.
class ScreenTestSetup : public QObject {
  Q_OBJECT

 public:
  // Made before the application. Windows render on the GUI thread: a wait for a frame
  // (waitForRendering) watches the window's frame signal with a watcher on the waiting call's
  // stack, and a render thread of its own tells of each frame from that thread, so the next
  // frame's call can reach a watcher that has just gone and corrupt the heap. Only the X11 runs
  // had one (the offscreen platform always renders on the GUI thread).
  // A crash, which may come once in many runs on a busy machine, prints every thread's stack.
  ScreenTestSetup() {
    qputenv("QSG_RENDER_LOOP", "basic");
    marquelle::testing::printStacksOnCrash();
  }

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    engine->addImageProvider(marquelle::ui::SymbolImageProvider::kProviderId, new marquelle::ui::SymbolImageProvider);
    if (!services_) services_ = new marquelle::testing::ScreenTestServices(this);
    services_->setScriptEngine(engine);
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
