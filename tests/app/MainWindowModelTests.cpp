/*
 * Checks the main window's model against a real ServerComposition: what it keeps in the user
 * defaults, which screens its sidebar offers and when it has the services composed. A relaunch is
 * played by building a second model over the same composition and home. Tests that bring the
 * services up call start() and then run the event loop through waitUntil until startupFinished()
 * holds, because readiness is settled only by then. They also wait for the WebSocket port before
 * ending, so that the server is not taken down halfway through its start.
 */
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "channels/ProgrammingCoordinator.h"
#include "library/LibraryScanner.h"
#include "composition/ServerComposition.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "ui/MainWindowModel.h"
#include "ui/StatusViewModel.h"

namespace marquelle::ui {
namespace {

using testing::waitUntil;

class MainWindowModelTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::guiApp(); }
  // Declared before the composition, so it is built first and destroyed last: the composition
  // never outlives the home it works in.
  testing::TempHome home;
  ServerComposition composition{ServerComposition::Options{.port = 0, .ioThreads = 1, .blockingThreads = 1}};
};

TEST_F(MainWindowModelTest, TheTutorialShowsOnTheFirstAppearanceEverOnly) {
  {
    // The inner scope destroys this model before the relaunch, so the second one cannot take the
    // flag from the first object.
    MainWindowModel model(composition, {});
    EXPECT_FALSE(model.showTutorial());
    model.windowAppeared();
    EXPECT_TRUE(model.showTutorial());
    // The flag is stored before the sheet shows.
    EXPECT_EQ(home.defaults()->boolValue(MainWindowModel::kHasShownTutorialKey), true);
    model.setShowTutorial(false);
    model.windowAppeared();
    EXPECT_FALSE(model.showTutorial());
  }
  MainWindowModel relaunched(composition, {});
  relaunched.windowAppeared();
  EXPECT_FALSE(relaunched.showTutorial());
}

TEST_F(MainWindowModelTest, TheWindowSizeIsKeptBetweenLaunches) {
  {
    MainWindowModel model(composition, {});
    // Nothing is stored yet, so this is the first launch's size.
    EXPECT_EQ(model.savedWindowSize(), QSize(700, 500));
    model.saveWindowSize(1100, 720);
  }
  EXPECT_EQ(MainWindowModel(composition, {}).savedWindowSize(), QSize(1100, 720));

  // A size below the window's minimum or past any screen is cut; one that cannot be read is the first launch's.
  struct Case {
    nlohmann::json stored;
    QSize read;
  };
  // Each dimension is bounded on its own: 100x50 is raised to 600x400, and 1e12 is cut to 16384
  // while 900.5 beside it only loses its fraction. One missing or non-numeric dimension discards
  // the pair: "wide" with a usable 900 still gives 700x500.
  const std::vector<Case> cases = {
      {{{"width", 100}, {"height", 50}}, QSize(600, 400)},
      {{{"width", 1e12}, {"height", 900.5}}, QSize(16384, 900)},
      {{{"width", "wide"}, {"height", 900}}, QSize(700, 500)},
      {{{"width", 900}}, QSize(700, 500)},
      {nlohmann::json::array({900, 700}), QSize(700, 500)},
  };
  for (const Case& c : cases) {
    home.defaults()->set(MainWindowModel::kWindowSizeKey, c.stored);
    EXPECT_EQ(MainWindowModel(composition, {}).savedWindowSize(), c.read) << c.stored.dump();
  }
  MainWindowModel model(composition, {});
  model.saveWindowSize(-5, 100000);
  // The negative width comes back as the minimum and the height as the maximum, so saved sizes
  // obey the same bounds as sizes found in the defaults.
  EXPECT_EQ(model.savedWindowSize(), QSize(600, 16384));
}

TEST_F(MainWindowModelTest, SidebarListsTheScreensAndAReopenedWindowStartsOnLocations) {
  MainWindowModel model(composition, {});
  QStringList ids;
  for (const QVariant& tab : model.tabs()) ids.append(tab.toMap().value("id").toString());
  EXPECT_EQ(ids, (QStringList{"locations", "library", "channels", "providers", "devices", "settings", "status", "about"}));
  // Index 6 counts from zero in the list above, which makes it "status".
  EXPECT_EQ(model.tabs().at(6).toMap().value("label").toString(), "Status");
  EXPECT_EQ(model.tabs().at(6).toMap().value("symbol").toString(), "chart.bar");
  EXPECT_EQ(model.selectedTab(), "locations");

  QSignalSpy spy(&model, &MainWindowModel::selectedTabChanged);
  model.setSelectedTab("status");
  model.setSelectedTab("status");
  // An unknown id leaves the selection alone. With the repeated "status" before it, three calls
  // give a single signal.
  model.setSelectedTab("no such screen");
  EXPECT_EQ(model.selectedTab(), "status");
  EXPECT_EQ(spy.count(), 1);
  model.windowReopened();
  EXPECT_EQ(model.selectedTab(), "locations");
}

TEST_F(MainWindowModelTest, ServicesAreComposedOnceWhateverTheWindowDoes) {
  // Must exist before start(), or the registration line counted below would be missed.
  testing::LogCapture logs;
  MainWindowModel model(composition, {});
  EXPECT_FALSE(model.startupFinished());
  // The Status screen shown before the services exist observes the coordinator only.
  model.statusScreenShown();
  EXPECT_TRUE(model.statusViewModel().isObserving());
  EXPECT_FALSE(model.statusViewModel().isPolling());

  model.start();
  ASSERT_TRUE(waitUntil([&] { return model.startupFinished(); }));
  EXPECT_TRUE(model.transcodingSessionManagerReady());
  EXPECT_TRUE(model.dataStoreReady());
  EXPECT_TRUE(model.providerManagerReady());
  EXPECT_TRUE(model.channelsReady());
  EXPECT_NE(composition.programmingCoordinator(), nullptr);
  EXPECT_TRUE(composition.programmingCoordinator()->isRunning());
  EXPECT_NE(composition.libraryScanner(), nullptr);
  // ... and gets its polling once they do.
  EXPECT_TRUE(model.statusViewModel().isPolling());

  // Kept to compare identity: a second composition would put another registry in its place and log
  // the handler registration twice.
  const auto registry = composition.transcodingSessionManager();
  model.windowReopened();
  model.start();
  model.windowAppeared();
  model.statusScreenShown();
  EXPECT_EQ(composition.transcodingSessionManager(), registry);
  EXPECT_EQ(logs.count("Registered all server message handlers"), 1u);
  EXPECT_TRUE(model.statusViewModel().isPolling());
  // Let the listeners come up before the server is taken down with the test.
  EXPECT_TRUE(waitUntil([&] { return composition.webSocketPort().has_value(); }));
}

TEST_F(MainWindowModelTest, AnUnreadableLibraryLeavesItsScreensLoadingWhileClientsCanStillConnect) {
  const std::filesystem::path folder = home.dataHome() / "Marquelle";
  std::filesystem::create_directories(folder);
  // These 4096 bytes are no database. The temporary stream closes at the end of the statement, so
  // the whole file is on disk before the model starts.
  std::ofstream(folder / "media.db") << std::string(4096, 'x');
  MainWindowModel model(composition, {});
  ::testing::internal::CaptureStdout();
  model.start();
  ASSERT_TRUE(waitUntil([&] { return model.startupFinished(); }));
  // Ends the capture, so it has to come after the wait; a failure logged later would not be in the
  // text.
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Failed to initialize channels infrastructure: "), std::string::npos) << output;
  EXPECT_FALSE(model.dataStoreReady());
  // The provider manager does not need the library (lyrics are looked up without one).
  EXPECT_TRUE(model.providerManagerReady());
  EXPECT_FALSE(model.channelsReady());
  EXPECT_FALSE(model.virtualPathMapperReady());
  EXPECT_EQ(composition.programmingCoordinator(), nullptr);
  EXPECT_EQ(composition.libraryScanner(), nullptr);
  EXPECT_TRUE(model.transcodingSessionManagerReady());
  EXPECT_TRUE(waitUntil([&] { return composition.webSocketPort().has_value(); }));
}

}  // namespace
}  // namespace marquelle::ui
