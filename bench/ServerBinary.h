#pragma once

// A real server binary run as a child of the benchmark, in a home of its own, with a film in its
// one location ("/Media/film.mp4"): the benchmarks that measure the server from outside (memory as
// an administrator sees it, starts over the wire) and compare this build's binary with an older one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchServer.h"
#include "config/LocationsManager.h"
#include "config/ServerConfiguration.h"
#include "config/SettingsManager.h"
#include "platform/UserDefaults.h"
#include "support/FreePort.h"
#include "support/ProcessMemory.h"
#include "support/ServerProcess.h"
#include "support/TempHome.h"

namespace marquelle::bench {

inline double mebibytes(long kib) { return static_cast<double>(kib) / 1024.0; }

// A server binary running in a home of its own with the film in its one location.
class RunningServer {
 public:
  RunningServer(const std::filesystem::path& binary, const std::filesystem::path& film) {
    const std::filesystem::path media = home_.root() / "Media";
    std::filesystem::create_directories(media);
    // A link to the cached film (a symbolic one would lead out of the location, which is refused).
    std::error_code linked;
    std::filesystem::create_hard_link(film, media / "film.mp4", linked);
    if (linked) std::filesystem::copy_file(film, media / "film.mp4");
    port_ = testing::freePort();
    home_.defaults()->set(ServerConfiguration::kPortKey, port_);
    home_.defaults()->set(ServerConfiguration::kHLSEnabledKey, false);
    home_.defaults()->set("hasShownTutorial", true);
    SettingsManager(home_.defaults()).setPassword(kServerPassword);
    LocationsManager(home_.defaults()).addLocation(media.string());
    process_ = std::make_unique<testing::ServerProcess>(binary, home_.root() / "server.out",
                                                        std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"});
    if (!process_->waitUntilListening(port_, std::chrono::seconds(120))) {
      throw std::runtime_error("the server did not start: " + process_->output());
    }
    // Its warm-up and first log lines are behind it.
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  ~RunningServer() {
    process_->terminate();
    process_->waitForExit(std::chrono::seconds(30));
  }
  std::uint16_t port() const { return port_; }
  // What it wrote on its standard output and error so far.
  std::string output() const { return process_->output(); }
  pid_t pid() const { return process_->pid(); }

  // Resident memory with where it lies, and the arenas.
  std::string memory() const {
    const auto resident = testing::residentMemory(pid());
    const auto arenas = testing::allocatorArenas(pid());
    if (!resident || !arenas) return "(not readable)";
    return fmt::format("{:.0f} MiB (main heap {:.0f}, {} arenas in {} heaps {:.0f}, other anonymous {:.0f}, files {:.0f})",
                       mebibytes(*testing::statusKiB(pid())), mebibytes(resident->mainHeap), arenas->arenas, arenas->heaps,
                       mebibytes(resident->arenaHeaps), mebibytes(resident->otherAnonymous), mebibytes(resident->files));
  }
  long residentKiB() const { return testing::statusKiB(pid()).value_or(0); }

  // With --malloc-stats and gdb installed: the allocator's own account (in use and held per arena),
  // which glibc's malloc_stats writes to the server's standard error.
  std::string allocatorStats() const {
    const std::size_t from = process_->output().size();
    const std::string command =
        fmt::format("gdb -p {} -batch -ex 'call (void)malloc_stats()' > /dev/null 2>&1", pid());
    if (std::system(command.c_str()) != 0) return "(gdb failed)\n";
    std::string text = process_->output().substr(from);
    // One line per arena: "Arena n: system bytes = ..., in use bytes = ...".
    std::string summary;
    std::size_t at = 0;
    while ((at = text.find("system bytes", at)) != std::string::npos) {
      const std::size_t system = std::stoul(text.substr(text.find('=', at) + 1));
      const std::size_t use = text.find("in use bytes", at);
      const std::size_t inUse = std::stoul(text.substr(text.find('=', use) + 1));
      summary += fmt::format("{:.1f}/{:.1f} ", inUse / 1048576.0, system / 1048576.0);
      at = use;
    }
    return "    allocator, MiB in use/held per arena (the last line is the total): " + summary + "\n";
  }

 private:
  testing::TempHome home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::ServerProcess> process_;
};

}  // namespace marquelle::bench
