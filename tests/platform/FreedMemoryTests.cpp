#include "platform/FreedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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
    FreedMemory::shared().connectionEnded();
    EXPECT_TRUE(givenBack(before, [&] {
      if (c.keepCalling) FreedMemory::shared().connectionEnded();
    })) << residentAnonymousKiB() << " KiB resident, " << before << " KiB before";
  }
}

// Time that moves only when the test says; the alarm rings on the test's thread as time passes it.
class ManualClock final : public FreedMemory::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void setAlarm(TimePoint when, std::function<void()> ring) override {
    std::lock_guard lock(mutex_);
    alarm_ = {when, std::move(ring)};
  }
  void advance(std::chrono::milliseconds by) {
    std::function<void()> ring;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      if (alarm_.second && alarm_.first <= now_) ring = std::exchange(alarm_.second, {});
    }
    if (ring) ring();
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::pair<TimePoint, std::function<void()>> alarm_;
};

// A FreedMemory on a manual clock that counts its releases.
struct CountedReleases {
  CountedReleases() {
    auto owned = std::make_unique<ManualClock>();
    clock = owned.get();
    memory = std::make_unique<FreedMemory>(std::move(owned), [this] { ++releases; });
  }
  // Moves time on in steps of `step` (so an alarm due within rings at its time, not later).
  void pass(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
    for (auto passed = 0ms; passed < total; passed += step) clock->advance(std::min(step, total - passed));
  }
  // After the last end: no release until the period has passed, then one.
  void expectOneReleaseAfterThePeriod() {
    const int before = releases;
    pass(FreedMemory::kIdle - 100ms);
    EXPECT_EQ(releases, before);
    pass(100ms);
    EXPECT_EQ(releases, before + 1);
  }
  int releases = 0;
  ManualClock* clock = nullptr;
  std::unique_ptr<FreedMemory> memory;
};

TEST(FreedMemoryTest, GivesBackOnceIdleForThePeriodAndNeverWhileSessionsComeAndGo) {
  const auto idle = FreedMemory::kIdle;
  {
    SCOPED_TRACE("the last session's end: given back once idle for the period, once");
    CountedReleases freed;
    { const FreedMemory::Session session = freed.memory->sessionBegan(); }
    freed.expectOneReleaseAfterThePeriod();
    freed.pass(10 * idle);
    EXPECT_EQ(freed.releases, 1);
  }
  {
    SCOPED_TRACE("sessions coming and going, each begun before the period since the last end");
    CountedReleases freed;
    std::optional<FreedMemory::Session> overlapping;
    for (int i = 0; i < 20; ++i) {
      std::optional<FreedMemory::Session> session = freed.memory->sessionBegan();
      freed.pass(1s);
      // Every other session begins before the one before it has ended.
      if (i % 2 == 0) overlapping = std::move(session);
      else overlapping.reset();
      session.reset();
      freed.pass(idle - 100ms);
    }
    EXPECT_GT(20 * idle, FreedMemory::kLongest);
    EXPECT_EQ(freed.releases, 0);
    // The period since the last end runs out.
    freed.pass(100ms);
    EXPECT_EQ(freed.releases, 1);
  }
  {
    SCOPED_TRACE("a session begun within the period calls the release off; its own end arms it again");
    CountedReleases freed;
    { const FreedMemory::Session first = freed.memory->sessionBegan(); }
    freed.pass(idle - 100ms);
    std::optional<FreedMemory::Session> next = freed.memory->sessionBegan();
    freed.pass(3 * FreedMemory::kLongest);
    EXPECT_EQ(freed.releases, 0);
    next.reset();
    freed.expectOneReleaseAfterThePeriod();
  }
  {
    SCOPED_TRACE("work and connections ending while a session runs wait for its end");
    CountedReleases freed;
    std::optional<FreedMemory::Session> session = freed.memory->sessionBegan();
    freed.memory->workEnded();
    freed.memory->connectionEnded();
    freed.pass(3 * FreedMemory::kLongest);
    EXPECT_EQ(freed.releases, 0);
    session.reset();
    freed.expectOneReleaseAfterThePeriod();
  }
  {
    SCOPED_TRACE("connection ends that keep coming with no session: given back by the longest wait");
    CountedReleases freed;
    for (auto passed = 0ms; passed < FreedMemory::kLongest; passed += 500ms) {
      EXPECT_EQ(freed.releases, 0);
      freed.memory->connectionEnded();
      freed.pass(500ms);
    }
    EXPECT_EQ(freed.releases, 1);
  }
}

}  // namespace
}  // namespace marquelle
