#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "composition/ServerComposition.h"
#include "maintenance/LibraryValidator.h"
#include "support/TempHome.h"
#include "ui/LibraryViewModel.h"
#include "ui/MainWindowModel.h"

namespace marquelle::ui {
namespace {

using testing::waitUntil;

class LibraryViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::guiApp();
    window.start();
    ASSERT_TRUE(waitUntil([&] { return window.startupFinished(); }));
    ASSERT_NE(composition.libraryValidator(), nullptr);
    library.setMainModel(&window);
    // What a binding on `busy` shows: the value read at each notification.
    shownBusy = library.busy();
    QObject::connect(&library, &LibraryViewModel::scanChanged, [this] { shownBusy = library.busy(); });
  }

  testing::TempHome home;
  ServerComposition composition{ServerComposition::Options{.port = 0, .ioThreads = 1, .blockingThreads = 1}};
  MainWindowModel window{composition, {}};
  LibraryViewModel library;
  bool shownBusy = false;
};

// The start buttons follow the library's state every time: when a validation's run ends, the
// screen hears of it, however late the run's thread lets go of it after its last progress (here
// it holds on until the screen has drawn the progress's end).
TEST_F(LibraryViewModelTest, TheStartButtonsComeBackWhenAValidationEnds) {
  const auto validator = composition.libraryValidator();
  const auto gui = std::this_thread::get_id();
  std::promise<void> screenSawTheEnd;
  std::shared_future<void> drawn = screenSawTheEnd.get_future().share();
  // Lets the run go however the test ends.
  const std::shared_ptr<void> release(nullptr, [&](void*) {
    if (drawn.wait_for(std::chrono::seconds(0)) != std::future_status::ready) screenSawTheEnd.set_value();
  });
  std::atomic<bool> runShowedProgress = false;
  std::atomic<bool> runHeldAtItsEnd = false;
  std::once_flag held;
  const auto token = validator->observe([&](const ValidatorState& state) {
    if (std::this_thread::get_id() == gui) return;
    if (state.validationProgress) {
      runShowedProgress = true;
    } else if (runShowedProgress) {
      // The run's last progress is gone: its thread waits here until the screen has drawn that.
      std::call_once(held, [&] {
        runHeldAtItsEnd = true;
        drawn.wait();
      });
    }
  });
  bool screenShowedProgress = false;
  QObject::connect(&library, &LibraryViewModel::validationChanged,
                   [&] { screenShowedProgress = screenShowedProgress || library.hasValidationProgress(); });

  const auto ended = validator->startValidation();
  ASSERT_TRUE(waitUntil([&] { return runHeldAtItsEnd && screenShowedProgress && !library.hasValidationProgress(); }));
  screenSawTheEnd.set_value();
  ASSERT_EQ(ended.wait_for(testing::kHangCap), std::future_status::ready);
  // Everything the run told before it ended reaches the screen.
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(shownBusy) << "the run has ended but Scan Now, Clean Now and Resume Validation stay disabled";
  EXPECT_FALSE(library.busy());
}

}  // namespace
}  // namespace marquelle::ui
