#include "platform/FreedMemory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace marquelle {
namespace {

using namespace std::chrono_literals;

long residentAnonymousKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

// 64 MiB in small blocks, written to, then freed but for the last one: what was freed lies below a
// block still in use, so the allocator keeps it (it gives back only a free top by itself).
class FreedBelowABlockInUse {
 public:
  FreedBelowABlockInUse() {
    for (int i = 0; i < 4096; ++i) {
      blocks_.push_back(static_cast<char*>(std::malloc(16 * 1024)));
      std::memset(blocks_.back(), 1, 16 * 1024);
    }
    for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) std::free(blocks_[i]);
  }
  ~FreedBelowABlockInUse() { std::free(blocks_.back()); }

 private:
  std::vector<char*> blocks_;
};

// Waits (calling `poke` every 100 ms) until resident memory is at least 32 MiB below `before`.
bool givenBack(long before, const std::function<void()>& poke) {
  for (int i = 0; i < 600; ++i) {
    if (residentAnonymousKiB() <= before - 32 * 1024) return true;
    poke();
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(FreedMemoryTest, MemoryFreedBelowABlockInUseGoesBackAfterABurstAndWhileEndsKeepComing) {
  const struct {
    const char* name;
    bool keepCalling;  // ends keep coming, so it is never quiet: the release still comes
  } cases[] = {{"after one end", false}, {"while ends keep coming", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreedBelowABlockInUse freed;
    const long before = residentAnonymousKiB();
    FreedMemory::shared().releaseSoon();
    EXPECT_TRUE(givenBack(before, [&] {
      if (c.keepCalling) FreedMemory::shared().releaseSoon();
    })) << residentAnonymousKiB() << " KiB resident, " << before << " KiB before";
  }
}

}  // namespace
}  // namespace marquelle
