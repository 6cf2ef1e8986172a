#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "app/TrayIcon.h"

// The tray icon on desktops whose tray comes and goes: a panel that starts after the server.

namespace marquelle {
namespace {

using namespace std::chrono_literals;

TEST(TrayIcon, AppearsWhenATrayAppearsAfterTheServerStarted) {
  testing::guiApp();
  std::atomic<bool> trayThere = false;
  std::atomic<int> asked = 0;
  TrayIcon tray(TrayIcon::Options{.trayAvailable =
                                      [&] {
                                        ++asked;
                                        return trayThere.load();
                                      },
                                  .checkInterval = 10ms});
  int shown = 0;
  QObject::connect(&tray, &TrayIcon::shown, [&] { ++shown; });
  EXPECT_FALSE(tray.isShown());
  // The desktop is asked again while there is no tray...
  ASSERT_TRUE(testing::waitUntil([&] { return asked.load() >= 3; }));
  EXPECT_FALSE(tray.isShown());

  // ...and the icon appears once the panel has started.
  trayThere = true;
  ASSERT_TRUE(testing::waitUntil([&] { return tray.isShown(); }));
  EXPECT_EQ(shown, 1);
  ASSERT_NE(tray.menu(), nullptr);
  EXPECT_EQ(tray.menu()->actions().size(), 3);  // Show Main Window, a separator, Quit
}

TEST(TrayIcon, IsShownAtOnceWhereTheTrayIsAlreadyThere) {
  testing::guiApp();
  int asked = 0;
  TrayIcon tray(TrayIcon::Options{.trayAvailable =
                                      [&] {
                                        ++asked;
                                        return true;
                                      },
                                  .checkInterval = 10ms});
  EXPECT_TRUE(tray.isShown());
  EXPECT_EQ(asked, 1);
}

// The tray's menu is used while no window of the program has the focus, where the window's Ctrl+0
// does nothing (X11 has no global shortcuts): its entries list no key.
TEST(TrayIcon, MenuListsNoKeyThatWorksOnlyInTheWindow) {
  testing::guiApp();
  TrayIcon tray(TrayIcon::Options{.trayAvailable = [] { return true; }, .checkInterval = 10ms});
  ASSERT_NE(tray.menu(), nullptr);
  for (const QAction* action : tray.menu()->actions())
    EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString() << " lists " << action->shortcut().toString().toStdString();
}

}  // namespace
}  // namespace marquelle
