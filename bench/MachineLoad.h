#pragma once

// The machine's load, printed beside a benchmark's figures: a slow figure on a busy machine reads
// as such, and two runs are compared only where the load was alike.

#include <fstream>
#include <string>

namespace marquelle::bench {

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them ("0.42 0.35 0.30").
inline std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The one-minute load average; 0 when /proc/loadavg cannot be read.
inline double oneMinuteLoad() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

}  // namespace marquelle::bench
