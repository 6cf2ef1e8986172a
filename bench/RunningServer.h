#pragma once

// A server binary running in a home of its own with a film in its one location, HLS off: the
// benchmarks that meet the server from outside (its memory as an administrator sees it, starts over
// the wire) and set this build's binary beside an older one.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "BenchServer.h"
#include "ServerBinary.h"
#include "config/ServerConfiguration.h"
#include "platform/UserDefaults.h"
#include "support/ProcessMemory.h"
#include "support/TempHome.h"

namespace marquelle::bench {

inline double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// A server binary running in a home of its own with the film in its one location.
class RunningServer {
 public:
  RunningServer(const std::filesystem::path& binary, const std::filesystem::path& film)
      : server_(binary, kServerPassword, [&](const std::filesystem::path& media, const testing::TempHome& home) {
          // A link to the cached film (a symbolic one would lead out of the location, which is refused).
          std::error_code linked;
          std::filesystem::create_hard_link(film, media / "film.mp4", linked);
          if (linked) std::filesystem::copy_file(film, media / "film.mp4");
          home.defaults()->set(ServerConfiguration::kHLSEnabledKey, false);
        }) {}
  std::uint16_t port() const { return server_.port(); }
  pid_t pid() const { return server_.pid(); }

  // Resident memory with where it lies, and the arenas.
  std::string memory() const {
    const auto resident = testing::residentMemory(pid());
    const auto arenas = testing::allocatorArenas(pid());
    if (!resident || !arenas) return "(not readable)";
    return fmt::format("{:.0f} MiB (main heap {:.0f}, {} arenas in {} heaps {:.0f}, other anonymous {:.0f}, files {:.0f})",
                       mib(*testing::statusKiB(pid())), mib(resident->mainHeap), arenas->arenas, arenas->heaps,
                       mib(resident->arenaHeaps), mib(resident->otherAnonymous), mib(resident->files));
  }
  long residentKiB() const { return testing::statusKiB(pid()).value_or(0); }

  // With --malloc-stats and gdb installed: the allocator's own account (in use and held per arena),
  // which glibc's malloc_stats writes to the server's standard error.
  std::string allocatorStats() const {
    const std::size_t from = server_.output().size();
    const std::string command =
        fmt::format("gdb -p {} -batch -ex 'call (void)malloc_stats()' > /dev/null 2>&1", pid());
    if (std::system(command.c_str()) != 0) return "(gdb failed)\n";
    std::string text = server_.output().substr(from);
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
  bench::ServerBinary server_;
};

}  // namespace marquelle::bench
