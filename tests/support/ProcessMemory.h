#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace marquelle::testing {

// Another process's memory, read from outside through /proc (the caller must be allowed to trace
// it: its parent, or any process of the same user where the kernel permits that).

// A line of /proc/<pid>/status in KiB ("VmRSS", "RssAnon", ...); nullopt when the process is gone.
std::optional<long> statusKiB(pid_t pid, const std::string& key = "VmRSS");

// Processor seconds (user and system) the process has used so far.
std::optional<double> processorSeconds(pid_t pid);

// glibc's malloc arenas, counted from the process's mappings: every arena but the main one lives
// in heaps of 64 MiB reserved at 64 MiB boundaries, and each heap begins with a pointer to its arena
// (the first heap of an arena holds the arena itself right after that header). Heaps are found in
// /proc/<pid>/maps and their headers read through /proc/<pid>/mem; a candidate whose header does
// not point at an arena laid out so is not counted.
struct AllocatorArenas {
  int arenas = 0;        // the main arena and every other one
  int heaps = 0;         // heaps of the other arenas (an arena grows by adding heaps)
  long heapsResidentKiB = 0;  // resident memory of those heaps
};
std::optional<AllocatorArenas> allocatorArenas(pid_t pid);

// Resident memory by where it lies, from /proc/<pid>/smaps (KiB).
struct ResidentMemory {
  long total = 0;
  long mainHeap = 0;     // the main arena's data segment ([heap])
  long arenaHeaps = 0;   // the other arenas' heaps
  long otherAnonymous = 0;  // thread stacks, large blocks mapped on their own, libraries' own maps
  long files = 0;        // code and data of the program and its libraries, mapped files
};
std::optional<ResidentMemory> residentMemory(pid_t pid);

}  // namespace marquelle::testing
