#include "support/ProcessMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace marquelle::testing {
namespace {

// glibc's heap size on 64-bit systems: twice the largest mapping threshold (32 MiB).
constexpr std::uint64_t kHeapSize = 64ull * 1024 * 1024;

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string permissions;
  std::string path;  // "" for anonymous memory
  long residentKiB = 0;
};

bool isHexField(const std::string& line) {
  // The first line of a mapping in smaps ("start-end perms ..."), not a "Key: value" line.
  const std::size_t dash = line.find('-');
  return dash != std::string::npos && dash > 0 && line.find(':') > line.find(' ');
}

// The mappings of `pid`, with their resident size when smaps is read.
std::optional<std::vector<Mapping>> readMappings(pid_t pid, bool withResident) {
  std::ifstream in("/proc/" + std::to_string(pid) + (withResident ? "/smaps" : "/maps"));
  if (!in) return std::nullopt;
  std::vector<Mapping> mappings;
  std::string line;
  while (std::getline(in, line)) {
    if (withResident && !isHexField(line)) {
      if (!mappings.empty() && line.rfind("Rss:", 0) == 0) mappings.back().residentKiB = std::stol(line.substr(4));
      continue;
    }
    std::istringstream fields(line);
    std::string range, offset, device, inode;
    Mapping mapping;
    fields >> range >> mapping.permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, mapping.path);
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    mapping.start = std::stoull(range.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

std::optional<std::uint64_t> readWord(int memory, std::uint64_t address) {
  std::uint64_t word = 0;
  if (::pread(memory, &word, sizeof word, static_cast<off_t>(address)) != static_cast<ssize_t>(sizeof word)) {
    return std::nullopt;
  }
  return word;
}

struct Heap {
  std::uint64_t start = 0;
  std::uint64_t arena = 0;
};

// The heaps of non-main arenas: 64 MiB boundaries inside anonymous read-write mappings whose first
// word points at an arena that lies inside a heap's first page and points at itself there.
std::vector<Heap> findHeaps(pid_t pid, const std::vector<Mapping>& mappings) {
  std::vector<Heap> heaps;
  const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return heaps;
  std::vector<Heap> candidates;
  for (const Mapping& mapping : mappings) {
    if (!mapping.path.empty() || mapping.permissions.rfind("rw", 0) != 0) continue;
    for (std::uint64_t at = (mapping.start + kHeapSize - 1) / kHeapSize * kHeapSize; at < mapping.end; at += kHeapSize) {
      if (const auto arena = readWord(memory, at); arena && *arena != 0) candidates.push_back({at, *arena});
    }
  }
  ::close(memory);
  // An arena's own heap holds the arena just after the heap's header.
  std::set<std::uint64_t> arenas;
  for (const Heap& heap : candidates) {
    if (heap.arena > heap.start && heap.arena < heap.start + 4096) arenas.insert(heap.arena);
  }
  for (const Heap& heap : candidates) {
    if (arenas.count(heap.arena) != 0) heaps.push_back(heap);
  }
  return heaps;
}

}  // namespace

std::optional<long> statusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

std::optional<double> processorSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // Fields after the command name (which may hold spaces) in parentheses; utime and stime are the
  // 14th and 15th fields of the line.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<AllocatorArenas> allocatorArenas(pid_t pid) {
  const auto mappings = readMappings(pid, true);
  if (!mappings) return std::nullopt;
  const std::vector<Heap> heaps = findHeaps(pid, *mappings);
  AllocatorArenas result;
  std::set<std::uint64_t> arenas;
  for (const Heap& heap : heaps) {
    arenas.insert(heap.arena);
    for (const Mapping& mapping : *mappings) {
      if (mapping.path.empty() && mapping.start >= heap.start && mapping.start < heap.start + kHeapSize) {
        result.heapsResidentKiB += mapping.residentKiB;
      }
    }
  }
  result.arenas = 1 + static_cast<int>(arenas.size());
  result.heaps = static_cast<int>(heaps.size());
  return result;
}

std::optional<ResidentMemory> residentMemory(pid_t pid) {
  const auto mappings = readMappings(pid, true);
  if (!mappings) return std::nullopt;
  const std::vector<Heap> heaps = findHeaps(pid, *mappings);
  const auto inHeap = [&](const Mapping& mapping) {
    for (const Heap& heap : heaps) {
      if (mapping.start >= heap.start && mapping.start < heap.start + kHeapSize) return true;
    }
    return false;
  };
  ResidentMemory memory;
  for (const Mapping& mapping : *mappings) {
    memory.total += mapping.residentKiB;
    if (mapping.path == "[heap]") {
      memory.mainHeap += mapping.residentKiB;
    } else if (mapping.path.empty() && inHeap(mapping)) {
      memory.arenaHeaps += mapping.residentKiB;
    } else if (mapping.path.empty() || mapping.path.front() == '[') {
      memory.otherAnonymous += mapping.residentKiB;
    } else {
      memory.files += mapping.residentKiB;
    }
  }
  return memory;
}

}  // namespace marquelle::testing
