#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running Marquelle Server needs.
# Idempotent and non-interactive; safe to run again. The package list lives only here.
set -euo pipefail

packages=(
  # toolchain and tests
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  # networking, TLS, outgoing HTTP
  libboost1.81-dev libssl-dev openssl libcurl4-openssl-dev ca-certificates
  # storage, wire format, text, JSON
  libsqlite3-dev sqlite3 libprotobuf-dev protobuf-compiler libicu-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  # media
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-libav libbluray-dev libbluray-bin
  # images and metadata
  libvips-dev libexif-dev
  # service advertisement
  libavahi-client-dev
  # window
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  qml6-module-qtqml-workerscript qml6-module-qtquick-templates qml6-module-qt-labs-platform
  libgl-dev libxkbcommon-dev
  # window: drawn icons, screen tests, and a virtual display for the window tests
  qt6-svg-dev qml6-module-qttest xvfb xauth
  # a window manager for the window tests that minimise, restore and move focus as a desktop does
  openbox x11-utils
  # the X11 system tray a test plays (a panel that starts after the server)
  libxcb1-dev
  # gzip for log reports
  gzip
  # the end-to-end client written from proto/CLIENTS.md (Python's own ssl and socket, and protobuf)
  python3 python3-protobuf
  # benchmark references (ffprobe beside the library scan, ffmpeg's HLS muxer) and test media of the
  # forms users bring, made at test time
  ffmpeg
  # the plain segment fetcher among the HLS players the tests run side by side
  curl
  # a crashed screen test prints every thread's stack (Qt's test library runs gdb on a fatal signal)
  gdb
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${#missing[@]} packages"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
