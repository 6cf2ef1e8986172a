#pragma once

#include <QIcon>

namespace marquelle {

// How the desktop knows the application: the name of its desktop entry ("marquelle-server",
// installed as marquelle-server.desktop by scripts/install-desktop-entry.sh, whose window class it
// matches: X11 names the class after the program's file name) and its icon, drawn once as an SVG
// (src/app/icons/marquelle-server.svg) and rendered by Qt at the sizes that title bars, taskbars,
// switchers and the tray ask for.
//
// Used on the GUI thread, once the application object exists.
class ApplicationIdentity {
 public:
  static constexpr const char* kDesktopFileName = "marquelle-server";
  // The sizes the icon is rendered at, in pixels.
  static constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

  // The application's icon at every size of kIconSizes.
  static QIcon icon();
  // Gives the application its icon, which every window of it takes, and its desktop entry's name.
  static void apply();
};

}  // namespace marquelle
