#pragma once

#include <chrono>
#include <functional>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include "support/HangCap.h"

namespace marquelle::testing {

// The one GUI application of the test process, off screen unless a platform is set; a widgets
// application, since the tray's menu is a widget.
inline QGuiApplication& guiApp() {
  static QGuiApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until `done` holds or the time is up; returns whether it held. The default
// time is the hang cap: a wait for something bound to happen ends as soon as it does.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kHangCap) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Runs the event loop for a while.
inline void pumpEvents(std::chrono::milliseconds duration) {
  waitUntil([] { return false; }, duration);
}

}  // namespace marquelle::testing
