#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QWindow>

#include "QtTestSupport.h"
#include "app/ApplicationIdentity.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;

// The application's icon: its own drawing at every size a desktop asks for, on every window, and
// the desktop entry's name the window manager matches windows to.
TEST(ApplicationIdentity, EveryWindowCarriesTheApplicationsOwnIcon) {
  testing::guiApp();
  ApplicationIdentity::apply();
  EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), ApplicationIdentity::kDesktopFileName);
  const QIcon icon = QGuiApplication::windowIcon();
  ASSERT_FALSE(icon.isNull()) << "the application has no icon";
  for (const int size : ApplicationIdentity::kIconSizes) {
    SCOPED_TRACE(size);
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    ASSERT_EQ(image.size(), QSize(size, size));
    // A rounded tile: its corner is clear, its middle is drawn; blue under white.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the corner is painted";
    // Above the screen drawn on it.
    const QColor tile = image.pixelColor(size / 2, std::max(1, size * 24 / 256));
    EXPECT_EQ(tile.alpha(), 255);
    EXPECT_GT(tile.blue(), tile.red() + 60) << "the tile is not blue: " << tile.name().toStdString();
    // White lines on it; at the smallest sizes they are thinner than a pixel and come out as light
    // tints of the tile (whose red stays below 70).
    int white = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const QColor colour = image.pixelColor(x, y);
        if (colour.alpha() == 255 && colour.red() > 140 && colour.blue() > 200) ++white;
      }
    }
    EXPECT_GT(white, size * size / 20) << "no white drawing on the tile";
  }
  QWindow window;
  EXPECT_EQ(window.icon().cacheKey(), icon.cacheKey()) << "a window of the application does not take its icon";
}

// The value of `key` in the [Desktop Entry] group of the file, with the escapes of a string value
// read (\s, \n, \t, \r, \\); none when the key is missing.
std::optional<std::string> entryValue(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  bool inGroup = false;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup || line.rfind(key + "=", 0) != 0) continue;
    EXPECT_FALSE(found) << key << " is given twice";
    std::string value;
    const std::string raw = line.substr(key.size() + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        value += raw[i];
        continue;
      }
      const char next = raw[++i];
      value += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    found = value;
  }
  return found;
}

// The one argument of an Exec value that is a quoted path: \" \` \$ \\ inside the quotes, %% for %.
std::string onlyQuotedArgument(const std::string& exec) {
  EXPECT_GE(exec.size(), 2u);
  EXPECT_EQ(exec.front(), '"') << exec;
  EXPECT_EQ(exec.back(), '"') << exec;
  std::string argument;
  for (std::size_t i = 1; i + 1 < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '\\' && i + 2 < exec.size()) {
      const char next = exec[++i];
      EXPECT_TRUE(next == '"' || next == '`' || next == '$' || next == '\\') << "an escape of " << next << " in " << exec;
      argument += next;
    } else if (c == '%') {
      EXPECT_EQ(exec[i + 1], '%') << "a field code in " << exec;
      argument += '%';
      ++i;
    } else {
      EXPECT_TRUE(c != '"' && c != '`' && c != '$' && c != '\\') << "an unescaped " << c << " in " << exec;
      argument += c;
    }
  }
  return argument;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The set-up script gives the desktop an entry that runs the program it was given (wherever it
// lies, whatever its path holds), names it, carries its icon and matches its windows.
TEST(DesktopEntry, TheSetUpScriptInstallsAnEntryThatRunsTheProgram) {
  const char* folders[] = {"build/src/app", "odd \"folder\" $HOME `x` 100% back\\slash"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    testing::TempHome home;
    const fs::path programFolder = home.root() / folder;
    fs::create_directories(programFolder);
    const fs::path program = programFolder / "marquelle-server";
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    fs::permissions(program, fs::perms::owner_all);

    QProcess script;
    script.setProgram(QStringLiteral("bash"));
    script.setArguments({QStringLiteral(MARQUELLE_SOURCE_DIR "/scripts/install-desktop-entry.sh"),
                         QString::fromStdString(program.string())});
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start();
    ASSERT_TRUE(script.waitForFinished(testing::kHangCapSeconds * 1000));
    ASSERT_EQ(script.exitCode(), 0) << script.readAll().toStdString();

    const fs::path entry = home.dataHome() / "applications" / (std::string(ApplicationIdentity::kDesktopFileName) + ".desktop");
    ASSERT_TRUE(fs::is_regular_file(entry)) << script.readAll().toStdString();
    EXPECT_EQ(contentsOf(entry).rfind("[Desktop Entry]\n", 0), 0u) << contentsOf(entry);
    const std::map<std::string, std::string> expected = {{"Type", "Application"},
                                                         {"Name", "Marquelle Server"},
                                                         {"Icon", ApplicationIdentity::kDesktopFileName},
                                                         {"StartupWMClass", ApplicationIdentity::kDesktopFileName},
                                                         {"Terminal", "false"},
                                                         {"TryExec", program.string()}};
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(entryValue(entry, key).value_or("(missing)"), value) << key;
    }
    const std::optional<std::string> exec = entryValue(entry, "Exec");
    ASSERT_TRUE(exec);
    // A path holding % goes through env: GLib looks a program up before it turns %% back into %.
    std::string programArgument = *exec;
    if (program.string().find('%') != std::string::npos) {
      ASSERT_EQ(programArgument.rfind("env \"", 0), 0u) << programArgument;
      programArgument.erase(0, 4);
    }
    EXPECT_EQ(onlyQuotedArgument(programArgument), program.string());

    const fs::path icon = home.dataHome() / "icons/hicolor/scalable/apps" /
                          (std::string(ApplicationIdentity::kDesktopFileName) + ".svg");
    ASSERT_TRUE(fs::is_regular_file(icon));
    EXPECT_EQ(contentsOf(icon), contentsOf(MARQUELLE_SOURCE_DIR "/src/app/icons/marquelle-server.svg"));

    // Run again (a later build): replaced, not doubled.
    script.start();
    ASSERT_TRUE(script.waitForFinished(testing::kHangCapSeconds * 1000));
    EXPECT_EQ(script.exitCode(), 0);
    EXPECT_EQ(entryValue(entry, "Exec"), exec);
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace marquelle
