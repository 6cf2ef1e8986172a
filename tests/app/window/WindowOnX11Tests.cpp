// The real program's window as an X11 desktop sees it: run on an X server of its own with a window
// manager (tests/support/run-with-xvfb.sh with openbox), so what is checked is what the window
// manager reads from the window, and the screenshots show its title bar as it draws it.

#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include "config/ServerConfiguration.h"
#include "platform/UserDefaults.h"
#include "support/FreePort.h"
#include "support/HangCap.h"
#include "support/ServerProcess.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;

// A connection to the X server of $DISPLAY, with the reads of window properties the checks need.
class XDisplay {
 public:
  XDisplay() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) == 0) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  ~XDisplay() { xcb_disconnect(connection_); }
  bool ok() const { return root_ != nullptr; }
  xcb_window_t root() const { return root_->root; }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  // The whole value of a property, as bytes; none when the window does not have it.
  std::optional<std::string> property(xcb_window_t window, const char* name) {
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 24),
        nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::string> value;
    if (reply->type != XCB_ATOM_NONE) {
      const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
      value = std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return value;
  }

  std::vector<std::uint32_t> cardinals(xcb_window_t window, const char* name) {
    const std::optional<std::string> bytes = property(window, name);
    std::vector<std::uint32_t> values(bytes ? bytes->size() / 4 : 0);
    if (!values.empty()) std::memcpy(values.data(), bytes->data(), values.size() * 4);
    return values;
  }

  // The managed client window of process `pid`, or none yet.
  std::optional<xcb_window_t> clientOf(pid_t pid) {
    for (const std::uint32_t window : cardinals(root(), "_NET_CLIENT_LIST")) {
      const std::vector<std::uint32_t> owner = cardinals(window, "_NET_WM_PID");
      if (!owner.empty() && static_cast<pid_t>(owner.front()) == pid) return window;
    }
    return std::nullopt;
  }

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Where `window` lies on the screen.
  Rect rectOf(xcb_window_t window) {
    Rect rect;
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    auto* place = xcb_translate_coordinates_reply(connection_, xcb_translate_coordinates(connection_, window, root(), 0, 0),
                                                  nullptr);
    if (geometry != nullptr && place != nullptr) rect = {place->dst_x, place->dst_y, geometry->width, geometry->height};
    std::free(geometry);
    std::free(place);
    return rect;
  }
  // The window manager's frame round `client`: its ancestor just below the root.
  xcb_window_t frameOf(xcb_window_t client) {
    xcb_window_t at = client;
    for (;;) {
      auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr);
      if (tree == nullptr) return at;
      const xcb_window_t parent = tree->parent;
      std::free(tree);
      if (parent == root() || parent == XCB_WINDOW_NONE) return at;
      at = parent;
    }
  }
  void resize(xcb_window_t client, int width, int height) {
    const std::uint32_t size[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    xcb_configure_window(connection_, client, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_flush(connection_);
  }
  // What the screen shows in `rect`.
  QImage grab(const Rect& rect) {
    auto* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(rect.x),
                      static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                      static_cast<std::uint16_t>(rect.height), ~0u),
        nullptr);
    if (reply == nullptr) return {};
    QImage image(rect.width, rect.height, QImage::Format_RGB32);
    const auto* data = xcb_get_image_data(reply);
    if (reply->depth == 24 && xcb_get_image_data_length(reply) >= rect.width * rect.height * 4) {
      for (int y = 0; y < rect.height; ++y) std::memcpy(image.scanLine(y), data + y * rect.width * 4, rect.width * 4);
    } else {
      image = {};
    }
    std::free(reply);
    return image;
  }

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* root_ = nullptr;
};

// The images of a _NET_WM_ICON value: width, height, then width × height ARGB pixels, repeated.
std::vector<QImage> iconImages(const std::vector<std::uint32_t>& value) {
  std::vector<QImage> images;
  for (std::size_t at = 0; at + 2 <= value.size();) {
    const int width = static_cast<int>(value[at]);
    const int height = static_cast<int>(value[at + 1]);
    at += 2;
    if (width <= 0 || height <= 0 || at + std::size_t(width) * height > value.size()) break;
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) image.setPixel(x, y, value[at + std::size_t(y) * width + x]);
    }
    at += std::size_t(width) * height;
    images.push_back(image);
  }
  return images;
}

// The drawing in the repository, rendered at `size`, for comparison.
QImage drawnIcon(int size) {
  QSvgRenderer drawing(QStringLiteral(MARQUELLE_SOURCE_DIR "/src/app/icons/marquelle-server.svg"));
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  drawing.render(&painter);
  return image;
}

// The mean difference of two pictures' channels, 0 to 255.
double meanDifference(const QImage& a, const QImage& b) {
  double total = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QColor p = a.pixelColor(x, y);
      const QColor q = b.pixelColor(x, y);
      total += std::abs(p.alpha() - q.alpha()) + std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
               std::abs(p.blue() - q.blue());
    }
  }
  return total / (4.0 * a.width() * a.height());
}

int distinctColours(const QImage& image) {
  std::vector<QRgb> seen;
  for (int y = 0; y < image.height() && seen.size() < 3; y += 7) {
    for (int x = 0; x < image.width() && seen.size() < 3; x += 7) {
      if (std::find(seen.begin(), seen.end(), image.pixel(x, y)) == seen.end()) seen.push_back(image.pixel(x, y));
    }
  }
  return static_cast<int>(seen.size());
}

QGuiApplication& offscreenApp() {
  static QGuiApplication* app = [] {
    // The checks draw pictures only; the program under test is what goes to the X server.
    static int argc = 3;
    static char name[] = "app_window_x11_tests";
    static char platform[] = "-platform";
    static char offscreen[] = "offscreen";
    static char* argv[] = {name, platform, offscreen, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

TEST(WindowOnX11, TheWindowCarriesTheApplicationsIconAndDesktopEntry) {
  offscreenApp();
  XDisplay x;
  ASSERT_TRUE(x.ok()) << "no X server on $DISPLAY: run this through tests/support/run-with-xvfb.sh";
  testing::TempHome home;
  const std::uint16_t port = testing::freePort();
  home.defaults()->set(ServerConfiguration::kPortKey, port);
  home.defaults()->set("hasShownTutorial", true);
  testing::ServerProcess server(MARQUELLE_SERVER_BINARY, home.root() / "server.out",
                                {"QT_QPA_PLATFORM=xcb", "-WAYLAND_DISPLAY", "MARQUELLE_LOOPBACK_ONLY=1"});
  std::optional<xcb_window_t> client;
  ASSERT_TRUE(testing::eventually([&] { return (client = x.clientOf(server.pid())).has_value(); }))
      << "the window manager never manages a window of the server: " << server.output();

  // The icon the window manager reads: the application's own drawing at every size it offers.
  const std::vector<QImage> icons = iconImages(x.cardinals(*client, "_NET_WM_ICON"));
  ASSERT_FALSE(icons.empty()) << "the window has no icon of its own";
  std::vector<int> sizes;
  for (const QImage& icon : icons) {
    SCOPED_TRACE(icon.width());
    ASSERT_EQ(icon.width(), icon.height());
    sizes.push_back(icon.width());
    EXPECT_LT(meanDifference(icon, drawnIcon(icon.width())), 4.0) << "the window's icon is not the application's";
  }
  for (const int wanted : {16, 32, 48, 256}) {
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), wanted), sizes.end()) << "no icon of " << wanted << " pixels";
  }

  // The desktop entry the window belongs to: its class, and the entry's name where Qt tells it.
  const std::string wmClass = x.property(*client, "WM_CLASS").value_or("");
  EXPECT_EQ(wmClass.substr(0, wmClass.find('\0')), "marquelle-server");
  for (const char* name : {"_KDE_NET_WM_DESKTOP_FILE", "_GTK_APPLICATION_ID"}) {
    const std::optional<std::string> value = x.property(*client, name);
    if (value) {
      EXPECT_EQ(value->substr(0, value->find('\0')), "marquelle-server") << name;
    }
  }

  // As the window manager draws it, at the two sizes the window is tried at.
  const char* folder = std::getenv("MARQUELLE_SCREENSHOT_DIR");
  for (const auto& [width, height] : {std::pair{600, 400}, std::pair{1280, 800}}) {
    SCOPED_TRACE(width);
    x.resize(*client, width, height);
    ASSERT_TRUE(testing::eventually([&] {
      const XDisplay::Rect rect = x.rectOf(*client);
      return rect.width == width && rect.height == height;
    })) << "the window never takes " << width << "x" << height;
    // Drawn at that size: the sidebar and the page differ, and the page's background reaches the
    // window's right edge (a window grown but not yet drawn again is bare there).
    const XDisplay::Rect inside = x.rectOf(*client);
    ASSERT_TRUE(testing::eventually([&] {
      const QImage shown = x.grab(inside);
      return !shown.isNull() && distinctColours(shown) > 2 && shown.pixel(width - 2, height - 2) != shown.pixel(1, 1) &&
             shown.pixel(width - 10, 40) == shown.pixel(190, 40) && shown.pixel(width - 10, height - 10) == shown.pixel(190, 40);
    })) << "the window is never drawn at " << width << "x" << height;
    const QImage framed = x.grab(x.rectOf(x.frameOf(*client)));
    ASSERT_FALSE(framed.isNull());
    if (folder != nullptr) {
      fs::create_directories(folder);
      EXPECT_TRUE(framed.save(QString::fromUtf8(folder) + QStringLiteral("/window-icon-%1x%2.png").arg(width).arg(height)));
    }
  }

  server.terminate();
  const std::optional<int> status = server.waitForExit(testing::kHangCap);
  ASSERT_TRUE(status) << "the server did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.output();
}

}  // namespace
}  // namespace marquelle
