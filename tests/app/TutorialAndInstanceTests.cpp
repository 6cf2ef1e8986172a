#include <fstream>

#include <unistd.h>

#include <QSignalSpy>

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

TEST(TutorialPageTest, AnUnreachableOrUnsetPageLeavesTheTextEmpty) {
  testing::guiApp();
  const struct {
    const char* url;
    bool hasUrl;
  } cases[] = {{"http://127.0.0.1:1/start", true}, {"", false}, {"file:///etc/passwd", false}, {"javascript:1", false}};
  for (const auto& c : cases) {
    ui::TutorialPage page;
    page.setUrl(c.url);
    EXPECT_EQ(page.hasUrl(), c.hasUrl) << c.url;
    ASSERT_TRUE(waitUntil([&] { return !page.loading(); })) << c.url;
    EXPECT_TRUE(page.text().isEmpty()) << c.url;
    EXPECT_EQ(page.requestCount(), c.hasUrl ? 1 : 0) << c.url;
  }
}

TEST(SingleInstanceTest, ASecondLaunchAsksTheFirstToShowItsWindow) {
  testing::guiApp();
  testing::TempHome home;
  const QString socket = SingleInstance::defaultSocketPath();
  SingleInstance first(socket);
  ASSERT_TRUE(first.claim());
  QSignalSpy shown(&first, &SingleInstance::activationRequested);

  SingleInstance second(socket);
  EXPECT_FALSE(second.claim());
  EXPECT_TRUE(waitUntil([&] { return shown.count() == 1; }));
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
