/*
 * Tests the version text and support links of the about screen, the script that makes the build
 * number, and the drawing of symbol icons. Link tests catch opened addresses in a recorder instead
 * of starting a browser or mail program. The build number tests run git and CMake as shell
 * commands through outputOf and compare what they yield.
 */
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>

#include <QDesktopServices>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "platform/UserDefaults.h"
#include "support/TempHome.h"
#include "ui/AboutModel.h"
#include "ui/ProvidersViewModel.h"
#include "ui/SymbolImageProvider.h"

namespace marquelle::ui {
namespace {

// Receives the links QDesktopServices would hand to the desktop.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // QDesktopServices calls this slot by its name, so the name must stay equal to the "open" given
  // in SetUp.
  void open(const QUrl& url) { urls.append(url); }
};

class AboutModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::guiApp();
    // "file" is caught too, so a local address that was wrongly let through would show up in the
    // recorder and not open on the desktop.
    for (const char* scheme : {"mailto", "http", "https", "file"}) {
      QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    }
  }
  void TearDown() override {
    // The handlers are global and point to the recorder, so they must go before the fixture
    // destroys it.
    for (const char* scheme : {"mailto", "http", "https", "file"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  testing::TempHome home;
  UrlRecorder recorder;
};

TEST_F(AboutModelTest, VersionTextFallsBackPerPart) {
  EXPECT_EQ(AboutModel::versionText(std::string("2.1"), std::string("57")), "2.1 (57)");
  EXPECT_EQ(AboutModel::versionText(std::nullopt, std::string("57")), "0.0.0 (57)");
  EXPECT_EQ(AboutModel::versionText(std::string("2.1"), std::nullopt), "2.1 (0)");
  EXPECT_EQ(AboutModel::versionText(std::nullopt, std::nullopt), "0.0.0 (0)");
  // Only the start is compared, as the build number depends on the checkout.
  EXPECT_TRUE(AboutModel().versionText().startsWith("0.1.0 ("));
}

// What a command prints, without its trailing line break; none when it fails.
std::optional<std::string> outputOf(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // The exit status is known only after the output has been read to its end and the pipe closed. A
  // failed command gives none, even if it printed something.
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

TEST_F(AboutModelTest, TheBuildIsTheSourceVersionsCommitCount) {
  // The quotes keep a source path with spaces in one piece, and git's own error message is
  // discarded. The count is that of the current HEAD, so the test needs a binary built since the
  // last commit.
  const std::optional<std::string> count =
      outputOf(std::string("git -C '") + MARQUELLE_SOURCE_DIR + "' rev-list --count HEAD 2>/dev/null");
  if (!count) GTEST_SKIP() << "the sources are not a git checkout";
  EXPECT_EQ(AboutModel().versionText().toStdString(), "0.1.0 (" + *count + ")");
}

TEST_F(AboutModelTest, WithoutGitTheBuildComesFromTheSourcesOrTheDate) {
  // The build's own script, run over a folder that is no git checkout.
  const std::filesystem::path sources = home.root() / "sources";
  std::filesystem::create_directories(sources);
  const std::filesystem::path header = home.root() / "BuildNumber.h";
  const auto build = [&](const std::string& override) {
    // Removed first, so a run that writes no header gives "(none)" and not the number of the run
    // before.
    std::filesystem::remove(header);
    const std::string command = std::string("'") + MARQUELLE_CMAKE_COMMAND + "' -DSOURCE_DIR='" + sources.string() +
                                "' -DOUTPUT='" + header.string() + "' -DOVERRIDE='" + override + "' -P '" +
                                MARQUELLE_SOURCE_DIR + "/cmake/BuildNumber.cmake'";
    EXPECT_TRUE(outputOf(command)) << command;
    std::ifstream in(header);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The match refers into text and does not copy it, so text has to outlive it.
    const std::smatch found = [&] {
      std::smatch match;
      static const std::regex define("#define MARQUELLE_APP_BUILD \"([^\"]*)\"");
      std::regex_search(text, match, define);
      return match;
    }();
    // A failed search leaves the match empty; a successful one has the whole define at 0 and the
    // number at 1.
    return found.size() > 1 ? found[1].str() : std::string("(none)");
  };
  char today[16];
  const std::time_t now = std::time(nullptr);
  // The date is taken in UTC and has eight digits, as in 20240131.
  std::strftime(today, sizeof today, "%Y%m%d", std::gmtime(&now));
  // The four runs build on each other and show the precedence. With no override and no file the
  // date is used, then the file's number, then a numeric override before the file, and an override
  // that is not a number falls back to the file.
  EXPECT_EQ(build(""), today);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script reads it. The line break must not end up in the number.
  std::ofstream(sources / "BUILD_NUMBER") << "731\n";
  EXPECT_EQ(build(""), "731");
  EXPECT_EQ(build("900"), "900");
  EXPECT_EQ(build("9x"), "731");  // not a number: ignored
}

TEST_F(AboutModelTest, LinksOpenOnlyWithAUsableAddress) {
  // The same model is used throughout while the settings change beneath it, so the test also shows
  // that the addresses are read at each call.
  AboutModel about(home.defaults());
  EXPECT_FALSE(about.openEmailSupport());
  EXPECT_FALSE(about.openSupportWebsite());
  EXPECT_TRUE(recorder.urls.isEmpty());

  home.defaults()->set(AboutModel::kSupportEmailKey, "help@example.com");
  home.defaults()->set(AboutModel::kSupportWebsiteKey, "https://example.com/support");
  EXPECT_TRUE(about.openEmailSupport());
  EXPECT_TRUE(about.openSupportWebsite());
  ASSERT_EQ(recorder.urls.size(), 2);
  EXPECT_EQ(recorder.urls[0].toString(), "mailto:help@example.com");
  EXPECT_EQ(recorder.urls[1].toString(), "https://example.com/support");

  // An address that would add recipients or headers, or a page that is not a web page, opens nothing.
  recorder.urls.clear();
  // In turn: a query that would add a hidden recipient, a list of two recipients, and text without
  // an address.
  for (const char* address : {"help@example.com?bcc=x@y.z", "a@b.c, d@e.f", "not an address"}) {
    home.defaults()->set(AboutModel::kSupportEmailKey, address);
    EXPECT_FALSE(about.openEmailSupport()) << address;
  }
  home.defaults()->set(AboutModel::kSupportWebsiteKey, "file:///etc/passwd");
  EXPECT_FALSE(about.openSupportWebsite());
  EXPECT_TRUE(recorder.urls.isEmpty());
}

// True as soon as one pixel is not fully transparent; an empty image has no pixels and gives
// false.
bool hasInk(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) > 0) return true;
    }
  }
  return false;
}

TEST(SymbolImageProviderTest, EverySymbolTheScreensNameHasAnIcon) {
  testing::guiApp();
  // Every symbol named in the screens' QML files.
  static const QRegularExpression named(QStringLiteral("symbol(?:: |/)\"?([a-z0-9.]+)\""));
  QStringList missing;
  int found = 0;
  QDirIterator files(QStringLiteral(":/Marquelle"), {QStringLiteral("*.qml")}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString source = QString::fromUtf8(file.readAll());
    for (auto it = named.globalMatch(source); it.hasNext();) {
      const QString symbol = it.next().captured(1);
      ++found;
      if (SymbolImageProvider::iconResource(symbol).isEmpty()) missing.append(symbol);
    }
  }
  // Without a minimum, a pattern or resource path that finds nothing would leave the missing list
  // empty and the test would pass.
  EXPECT_GT(found, 20);
  EXPECT_TRUE(missing.isEmpty()) << missing.join(", ").toStdString();
  // And those the provider kinds name.
  for (const char* kind : {"tmdb", "omdb", "musicbrainz", "lastfm", "lrclib"}) {
    const QString symbol = ProvidersViewModel::kindInfo(QString::fromLatin1(kind)).value("iconName").toString();
    EXPECT_FALSE(SymbolImageProvider::iconResource(symbol).isEmpty()) << kind << " " << symbol.toStdString();
  }
  // And the sidebar's.
  for (const char* symbol : {"folder", "books.vertical", "tv", "server.rack", "laptopcomputer", "gear", "chart.bar",
                             "info.circle", "folder.fill", "checkmark.circle.fill", "trash"}) {
    EXPECT_FALSE(SymbolImageProvider::iconResource(symbol).isEmpty()) << symbol;
  }
}

TEST(SymbolImageProviderTest, DrawsInTheAskedColourAndFallsBackForUnknownNames) {
  testing::guiApp();
  SymbolImageProvider provider;
  QSize size;
  // The %23 is an encoded "#", so the colour asked for is #ff0000. The pixel at 10, 10 lies in the
  // middle of the 20 by 20 circle, away from its softened edge.
  const QImage red = provider.requestImage("circle.fill?color=%23ff0000", &size, QSize(20, 20));
  EXPECT_EQ(size, QSize(20, 20));
  const QRgb centre = red.pixel(10, 10);
  EXPECT_EQ(qRed(centre), 255);
  EXPECT_EQ(qGreen(centre), 0);

  // Names that are no symbol (paths, URLs) draw the fallback, never another file.
  for (const char* name : {"no.such.symbol", "../../etc/passwd", "/etc/hosts", "qrc:/Marquelle/Main.qml", ""}) {
    // The name has no icon of its own, yet the request still has to draw something visible.
    EXPECT_TRUE(SymbolImageProvider::iconResource(name).isEmpty()) << name;
    EXPECT_TRUE(hasInk(provider.requestImage(name, &size, QSize(16, 16)))) << name;
  }
  // A huge request is clamped.
  provider.requestImage("gear", &size, QSize(100000, 100000));
  EXPECT_LE(size.width(), 512);
}

}  // namespace
}  // namespace marquelle::ui

#include "AboutAndSymbolsTests.moc"
