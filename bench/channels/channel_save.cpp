// What one channel's save costs against what the other channels keep in the schedule file: the
// saved channel and each other one hold a day of short clips (about 49,500 programmes each, the
// size a library of phone clips gives), and a save replaces the saved channel's schedule and
// writes the file. Arguments: the numbers of other channels to measure (default 0 1 3 5), and
// the programmes per channel (default 49556).
// Run: build/bench/channels/bench_channel_save [OTHERS...] [--programmes N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "BenchArguments.h"
#include "channels/ProgrammingStore.h"

namespace {

using namespace marquelle;

std::string channelId(int index) { return fmt::format("{:08X}-0000-4000-8000-{:012X}", index + 1, index + 1); }

std::vector<ProgramItem> daySchedule(const std::string& channel, int programmes, int round) {
  std::vector<ProgramItem> schedule;
  schedule.reserve(static_cast<std::size_t>(programmes));
  const double start = 1797206400.0 + round;
  for (int i = 0; i < programmes; ++i) {
    ProgramItem item;
    item.id = fmt::format("{:08X}-{:04X}-4000-8000-{:012X}", i, round & 0xFFFF, i);
    item.channelId = channel;
    item.mediaId = {ChannelMediaId::MediaType::episode, 1000 + i % 700};
    item.title = fmt::format("Clip {:05} from the summer at the lake", i % 700);
    item.filePath = fmt::format("/Phone Videos/2024/{:02}/VID_2024{:02}{:02}_{:06}.mp4", i % 12 + 1, i % 12 + 1,
                                i % 28 + 1, i);
    item.startTime = timestampFromSeconds(start + 1.74 * i);
    item.endTime = timestampFromSeconds(start + 1.74 * (i + 1));
    schedule.push_back(std::move(item));
  }
  return schedule;
}

double loadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

double secondsOf(const auto& work) {
  const auto begin = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  const marquelle::bench::Arguments arguments(argc, argv, "bench_channel_save [OTHERS...] [--programmes N]");
  std::vector<int> others;
  int programmes = 49556;
  for (int i = 1; i <= arguments.count(); ++i) {
    if (arguments.at(i) == "--programmes" && arguments.has(i + 1)) {
      programmes = static_cast<int>(arguments.whole(arguments.at(++i), 1, 200000, "programmes"));
    } else {
      others.push_back(static_cast<int>(arguments.whole(arguments.at(i), 0, 20, "other channels")));
    }
  }
  if (others.empty()) others = {0, 1, 3, 5};

  std::string pattern = (std::filesystem::temp_directory_path() / "marquelle-bench-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  std::printf("one channel's save, %d programmes per channel; load %.2f\n", programmes, loadAverage());
  std::printf("%-14s %10s %12s %12s %12s %8s\n", "other channels", "file MB", "first save s", "median s",
              "slowest s", "load");
  constexpr int kSaves = 5;
  for (const int count : others) {
    const auto file = folder / fmt::format("programming-{}.json", count);
    {
      ProgrammingStore store(file);
      store.waitForInitialLoad();
      for (int c = 1; c <= count; ++c) store.saveSchedule(channelId(c), daySchedule(channelId(c), programmes, 0));
    }
    // A store that read the file at its start, as the server's does.
    ProgrammingStore store(file);
    store.waitForInitialLoad();
    std::vector<double> times;
    for (int round = 1; round <= kSaves; ++round) {
      auto schedule = daySchedule(channelId(0), programmes, round);
      times.push_back(secondsOf([&] { store.saveSchedule(channelId(0), std::move(schedule)); }));
    }
    const double first = times.front();
    std::sort(times.begin(), times.end());
    std::printf("%-14d %10.1f %12.3f %12.3f %12.3f %8.2f\n", count,
                static_cast<double>(std::filesystem::file_size(file)) / 1e6, first, times[times.size() / 2],
                times.back(), loadAverage());
  }
  std::filesystem::remove_all(folder);
  return 0;
}
