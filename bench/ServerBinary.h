#pragma once

// A server binary measured from outside, as an administrator runs it: in a home of its own, its
// WebSocket listener on a free loopback port, a password set and one location, "Media".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "support/FreePort.h"
#include "support/ServerProcess.h"
#include "support/TempHome.h"

namespace marquelle::bench {

class ServerBinary {
 public:
  // `prepare` fills the Media folder and sets what else the run needs in the home's defaults before
  // the server starts; returns once the server listens and its warm-up is behind it.
  ServerBinary(const std::filesystem::path& binary, const std::string& password,
               const std::function<void(const std::filesystem::path& media, const testing::TempHome& home)>& prepare)
      : media_(home_.root() / "Media") {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(media_);
    port_ = testing::freePort();
    home_.defaults()->set(ServerConfiguration::kPortKey, port_);
    home_.defaults()->set("hasShownTutorial", true);
    if (prepare) prepare(media_, home_);
    SettingsManager(home_.defaults()).setPassword(password);
    LocationsManager(home_.defaults()).addLocation(media_.string());
    process_ = std::make_unique<testing::ServerProcess>(binary, home_.root() / "server.out",
                                                        std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"});
    if (!process_->waitUntilListening(port_, 120s)) {
      throw std::runtime_error("the server did not start: " + process_->output());
    }
    // Its warm-up, first scan and first log lines are behind it.
    std::this_thread::sleep_for(5s);
  }
  ~ServerBinary() {
    process_->terminate();
    process_->waitForExit(std::chrono::seconds(30));
  }
  ServerBinary(const ServerBinary&) = delete;
  ServerBinary& operator=(const ServerBinary&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  const std::filesystem::path& media() const { return media_; }
  // What it has written on its standard output and error so far.
  std::string output() const { return process_->output(); }

 private:
  testing::TempHome home_;
  std::filesystem::path media_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::ServerProcess> process_;
};

}  // namespace marquelle::bench
