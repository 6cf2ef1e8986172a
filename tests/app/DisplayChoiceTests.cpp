/*
 * Runs two decisions about showing windows over tables of cases. The first takes the environment
 * and a socket probe and gives the reason to run off screen; the second takes that reason and the
 * platform's name and gives the reason no window can be shown. In both, an empty optional means
 * that nothing stands in the way. The environment and the sockets are simulated from each row.
 */
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/DisplayChoice.h"

namespace marquelle {
namespace {

TEST(DisplayChoiceTest, RunsOffScreenOnlyWhenNoDisplayAnswersAndNoPlatformIsChosen) {
  const struct {
    const char* name;
    // A variable missing from the map is unset, while one mapped to "" is set but empty; the first
    // two rows expect the same reason for both.
    std::map<std::string, std::string> environment;
    // A leading @ marks an abstract socket. For ":1.0" the socket ends in X1: the screen number
    // after the dot is not part of it.
    std::set<std::string> listening;  // sockets that accept a connection
    std::optional<std::string> reason;
  } cases[] = {
      {"nothing set", {}, {}, "no display is set (DISPLAY and WAYLAND_DISPLAY are empty)"},
      {"empty values", {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, {}, "no display is set (DISPLAY and WAYLAND_DISPLAY are empty)"},
      {"a chosen platform is kept", {{"QT_QPA_PLATFORM", "xcb"}}, {}, std::nullopt},
      {"local X display", {{"DISPLAY", ":0"}}, {"/tmp/.X11-unix/X0"}, std::nullopt},
      {"local X display, abstract socket only", {{"DISPLAY", ":1.0"}}, {"@/tmp/.X11-unix/X1"}, std::nullopt},
      {"local X display nobody serves", {{"DISPLAY", ":7"}}, {}, "the display :7 does not answer"},
      {"another host's display is left to Qt", {{"DISPLAY", "studio:0"}}, {}, std::nullopt},
      {"Wayland in the runtime folder", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {"/run/user/1000/wayland-0"}, std::nullopt},
      {"Wayland gone, X there", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"DISPLAY", ":0"}},
       {"/tmp/.X11-unix/X0"}, std::nullopt},
      {"Wayland gone, no X", {{"WAYLAND_DISPLAY", "/run/w"}}, {}, "no display is set (DISPLAY and WAYLAND_DISPLAY are empty)"},
  };
  for (const auto& c : cases) {
    const auto environment = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    // Matches the whole string, so a row with a listening socket passes only if exactly that path
    // is asked for: "/run/user/1000" and "wayland-0" must be joined as "/run/user/1000/wayland-0".
    const auto probe = [&](const std::string& socket) { return c.listening.count(socket) > 0; };
    EXPECT_EQ(DisplayChoice::offscreenReason(environment, probe), c.reason) << c.name;
  }
}

// A later launch is told whether the running server can show a window: that depends on the
// platform Qt runs on, whoever chose it (the server itself, or its caller with QT_QPA_PLATFORM).
TEST(DisplayChoiceTest, NoWindowCanBeShownOnAPlatformThatDrawsOnNoScreenWhoeverChoseIt) {
  const struct {
    // A reason given here comes back unchanged, ahead of the one built from the platform's name,
    // as the first row shows.
    std::optional<std::string> offscreenReason;
    std::string platform;
    std::optional<std::string> reason;
  } cases[] = {
      {"no display is set", "offscreen", "no display is set"},
      {std::nullopt, "offscreen", "its window platform is \"offscreen\", which draws on no screen"},
      {std::nullopt, "minimal", "its window platform is \"minimal\", which draws on no screen"},
      {std::nullopt, "xcb", std::nullopt},
      {std::nullopt, "wayland", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayChoice::noWindowReason(c.offscreenReason, c.platform), c.reason) << c.platform;
  }
}

}  // namespace
}  // namespace marquelle
