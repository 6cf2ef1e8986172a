#include <QCoreApplication>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "channels/ChannelsManager.h"
#include "platform/FileUtil.h"
#include "support/TempHome.h"
#include "ui/ChannelEditorModel.h"
#include "ui/ChannelsScreenModel.h"

namespace marquelle::ui {
namespace {

using testing::waitUntil;

// The Channels screen over a real channel manager (settings file and schedule file in a throw-away
// home, no library: the channels are stored, no programme is made).
class ChannelEditorSaveTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::guiApp(); }

  void open(std::shared_ptr<UserDefaults> defaults) {
    manager = std::make_shared<ChannelsManager>(std::move(defaults), nullptr,
                                                std::make_shared<ProgrammingStore>(home.dataHome() / "programming.json"),
                                                nullptr, nullptr);
    screen = std::make_unique<ChannelsScreenModel>();
    screen->setServices({nullptr, manager, nullptr});
  }

  ChannelEditorModel* editor() const { return qobject_cast<ChannelEditorModel*>(screen->editor()); }

  std::size_t namedCount(const std::string& name) const {
    std::size_t count = 0;
    for (const Channel& channel : manager->channels()) count += channel.name == name ? 1 : 0;
    return count;
  }

  testing::TempHome home;
  std::shared_ptr<ChannelsManager> manager;
  std::unique_ptr<ChannelsScreenModel> screen;
};

// Presses that come while the first press's save is in hand (the screen has not heard back yet,
// as a click and a second one 0.3 s later on a loaded machine) save nothing more: one channel, for
// a new channel and for an edited one, and Save shows the work until the sheet closes.
TEST_F(ChannelEditorSaveTest, PressesWhileSavingSaveOnce) {
  open(home.defaults());
  Channel listed;
  listed.id = "AAAAAAAA-0000-4000-8000-000000000001";
  listed.name = "Listed";
  manager->createChannel(listed);
  for (const bool editing : {false, true}) {
    SCOPED_TRACE(editing ? "edited channel" : "new channel");
    if (editing) {
      screen->editChannel(QString::fromStdString(listed.id));
    } else {
      screen->createChannel(QStringLiteral("video"));
    }
    ChannelEditorModel* const sheet = editor();
    ASSERT_NE(sheet, nullptr);
    sheet->setName(editing ? QStringLiteral("Listed again") : QStringLiteral("Morning"));
    ASSERT_TRUE(sheet->isValid());
    int savingChanges = 0;
    QObject::connect(sheet, &ChannelEditorModel::savingChanged, [&] { ++savingChanges; });
    sheet->save();
    EXPECT_TRUE(sheet->isSaving());
    sheet->save();
    sheet->save();
    ASSERT_TRUE(waitUntil([&] { return screen->editor() == nullptr && screen->pendingOperations() == 0; }));
    EXPECT_EQ(savingChanges, 1);
    EXPECT_EQ(manager->channels().size(), 2u);
    EXPECT_EQ(namedCount("Morning"), 1u);
  }
  EXPECT_EQ(namedCount("Listed again"), 1u);
  EXPECT_FALSE(screen->showingError());
}

// A save that fails gives Save back with the reason shown, and a second try stores the same
// channel, not another one.
TEST_F(ChannelEditorSaveTest, AFailedSaveTakesSaveAgainAndRetriesTheSameChannel) {
  const auto blocker = home.root() / "blocker";
  writeFileAtomically(blocker, "a file where the settings folder should be");
  open(std::make_shared<UserDefaults>(blocker / "defaults.json"));
  screen->createChannel(QStringLiteral("video"));
  ChannelEditorModel* const sheet = editor();
  ASSERT_NE(sheet, nullptr);
  sheet->setName(QStringLiteral("Morning"));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    sheet->save();
    ASSERT_TRUE(waitUntil([&] { return screen->showingError() && screen->pendingOperations() == 0; }));
    EXPECT_TRUE(screen->errorMessage().startsWith(QStringLiteral("Failed to persist channels: ")))
        << screen->errorMessage().toStdString();
    EXPECT_EQ(screen->editor(), sheet) << "the sheet stays open to try again";
    EXPECT_FALSE(sheet->isSaving());
    EXPECT_EQ(namedCount("Morning"), 1u) << "the channel is kept in memory once, not once per try";
    screen->setShowingError(false);
  }
}

// Another channel's name is said, spaces around it ignored; the edited channel's own name is not.
TEST_F(ChannelEditorSaveTest, ANameAnotherChannelHasIsSaid) {
  open(home.defaults());
  Channel news;
  news.id = "BBBBBBBB-0000-4000-8000-000000000002";
  news.name = "News";
  news.channelType = ChannelType::music;
  manager->createChannel(news);
  ASSERT_TRUE(waitUntil([&] { return screen->musicChannels().size() == 1; }));

  screen->createChannel(QStringLiteral("video"));
  ChannelEditorModel* sheet = editor();
  ASSERT_NE(sheet, nullptr);
  struct Case {
    QString name;
    bool said;
  };
  for (const Case& c : {Case{"News", true}, Case{"  News\t", true}, Case{"news", false}, Case{"Newsreel", false},
                        Case{"", false}}) {
    sheet->setName(c.name);
    EXPECT_EQ(!sheet->nameNote().isEmpty(), c.said) << c.name.toStdString();
  }
  sheet->setName(QStringLiteral("News"));
  EXPECT_EQ(sheet->nameNote(), QStringLiteral("Another channel is already named \u201cNews\u201d. Both will be saved, "
                                               "and clients will list both under this name."));
  EXPECT_TRUE(sheet->isValid()) << "a name another channel has is allowed";

  screen->editChannel(QString::fromStdString(news.id));
  sheet = editor();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->name(), QStringLiteral("News"));
  EXPECT_TRUE(sheet->nameNote().isEmpty()) << "its own name";
}

}  // namespace
}  // namespace marquelle::ui
