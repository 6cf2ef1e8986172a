#include <future>
#include <fstream>

#include <unistd.h>

#include <QSignalSpy>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "app/SingleInstance.h"
#include "support/FakeHttpServer.h"
#include "support/TempHome.h"
#include "ui/TutorialPage.h"

namespace marquelle {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;
using testing::waitUntil;
using namespace std::chrono_literals;

TEST(TutorialPageTest, ShowsThePageAsPlainTextAndLoadsItOnce) {
  testing::guiApp();
  FakeHttpServer http;
  http.on("GET", "/start", ScriptedResponse::bytes(
                               "<html><head><title>T</title><script>alert(1)</script></head><body><h1>Welcome</h1>"
                               "<p>Add a <b>folder</b>.</p><img src=\"file:///etc/passwd\"></body></html>",
                               "text/html"));
  ui::TutorialPage page;
  page.setUrl(QString::fromStdString(http.baseUrl() + "/start"));
  ASSERT_TRUE(waitUntil([&] { return !page.loading() && !page.text().isEmpty(); }));
  EXPECT_TRUE(page.text().contains("Welcome"));
  EXPECT_TRUE(page.text().contains("Add a folder."));
  EXPECT_FALSE(page.text().contains("<"));
  EXPECT_FALSE(page.text().contains("alert"));

  // The address never changes and the page is not requested again.
  page.setUrl("http://127.0.0.1:1/other");
  testing::pumpEvents(200ms);
  EXPECT_EQ(page.requestCount(), 1);
  EXPECT_EQ(http.requests().size(), 1u);
}

TEST(TutorialPageTest, AnUnreachablePageLeavesTheTextEmpty) {
  testing::guiApp();
  ui::TutorialPage page;
  page.setUrl("http://127.0.0.1:1/start");
  EXPECT_TRUE(page.hasUrl());
  ASSERT_TRUE(waitUntil([&] { return !page.loading(); }));
  EXPECT_TRUE(page.text().isEmpty());
  EXPECT_FALSE(page.isRichText());
  EXPECT_EQ(page.requestCount(), 1);
}

TEST(TutorialPageTest, WithoutAPageOfTheUsersOwnTheShippedPageShowsTheFirstSteps) {
  testing::guiApp();
  for (const char* url : {"", "file:///etc/passwd", "javascript:1"}) {
    ui::TutorialPage page;
    page.setUrl(url);
    EXPECT_FALSE(page.hasUrl()) << url;
    EXPECT_EQ(page.requestCount(), 0) << url;
    EXPECT_TRUE(page.isRichText()) << url;
    // The four first steps, in order: password, folder, scan, client (with where to look).
    const QString plain = QTextDocumentFragment::fromHtml(page.text()).toPlainText();
    qsizetype at = 0;
    for (const char* step : {"Welcome to Marquelle Server", "Set the server password", "Add a media folder",
                             "Scan the library", "Scan Now", "Connect a client", "Connect a Client",
                             "fingerprint"}) {
      const qsizetype found = plain.indexOf(QString::fromUtf8(step), at);
      EXPECT_GE(found, 0) << step << " in: " << plain.toStdString();
      if (found >= 0) at = found;
    }
    // Simple markup only: nothing that loads or runs.
    EXPECT_FALSE(page.text().contains("<img", Qt::CaseInsensitive));
    EXPECT_FALSE(page.text().contains("<script", Qt::CaseInsensitive));
    EXPECT_FALSE(page.text().contains("http", Qt::CaseInsensitive));
  }
}

TEST(SingleInstanceTest, ASecondLaunchAsksTheFirstToShowItsWindow) {
  testing::guiApp();
  testing::TempHome home;
  const QString socket = SingleInstance::defaultSocketPath();
  SingleInstance first(socket);
  ASSERT_TRUE(first.claim());
  QSignalSpy shown(&first, &SingleInstance::activationRequested);

  // The later launch is another process: it waits for the answer while the first one's event
  // loop runs.
  const auto launch = [&socket] {
    return std::async(std::launch::async, [socket] {
      SingleInstance second(socket);
      const bool claimed = second.claim();
      return std::make_pair(claimed, second.runningInstanceAnswer());
    });
  };
  auto plain = launch();
  ASSERT_TRUE(waitUntil([&] { return plain.wait_for(0s) == std::future_status::ready; }));
  const auto [claimed, answer] = plain.get();
  EXPECT_FALSE(claimed);
  EXPECT_EQ(answer, SingleInstance::kShowingAnswer);
  EXPECT_TRUE(waitUntil([&] { return shown.count() == 1; }));

  // An instance with no window to show says what it has instead, and the later launch gets it whole.
  const std::string facts = "Marquelle Server is already running without a display.\n" + std::string(3000, 'x') + "\n";
  first.setActivationAnswer([&facts] { return facts; });
  auto offscreen = launch();
  ASSERT_TRUE(waitUntil([&] { return offscreen.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(offscreen.get().second, facts);
  EXPECT_TRUE(waitUntil([&] { return shown.count() == 2; }));
}

TEST(SingleInstanceTest, TheSocketLivesInThePrivateRuntimeFolderElseTheTemporaryOne) {
  testing::TempHome home;
  const std::string uid = std::to_string(::getuid());
  // The runtime folder is the user's own (0700): the socket goes there.
  EXPECT_EQ(SingleInstance::defaultSocketPath().toStdString(), (home.root() / "run" / "marquelle-server.socket").string());

  // A runtime folder that others may enter, a relative one or none: the temporary folder.
  const std::filesystem::path shared = home.root() / "shared-run";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::string inTemporary = (home.tmpDir() / ("marquelle-server-" + uid + ".socket")).string();
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(shared.string()), std::optional<std::string>("run"), std::optional<std::string>()}) {
    if (runtime) {
      ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(SingleInstance::defaultSocketPath().toStdString(), inTemporary) << runtime.value_or("(unset)");
  }
}

TEST(SingleInstanceTest, ASocketLeftByAnEndedRunIsTakenOver) {
  testing::guiApp();
  testing::TempHome home;
  const QString socket = SingleInstance::defaultSocketPath();
  {
    // A stale socket file nobody listens on.
    std::ofstream(socket.toStdString()) << "";
  }
  SingleInstance instance(socket);
  EXPECT_TRUE(instance.claim());
  SingleInstance later(socket);
  EXPECT_FALSE(later.claim());
}

}  // namespace
}  // namespace marquelle
