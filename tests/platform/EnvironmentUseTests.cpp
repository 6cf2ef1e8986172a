// A test's temporary home changes the environment only while nothing reads it on a thread of its
// own: a setenv beside another thread's getenv can crash that thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>

#include "platform/EnvironmentUse.h"
#include "support/HangCap.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

using namespace std::chrono_literals;

// Whether `change` is still held back while a reader holds its share: it must not have run after
// a moment, and must run once the share is given back. A change that does not wait shows at once.
void expectHeldBackByAReader(const std::function<void()>& change) {
  std::shared_lock reading(environmentUse());
  auto changed = std::async(std::launch::async, change);
  EXPECT_EQ(changed.wait_for(100ms), std::future_status::timeout) << "the change did not wait for the reader";
  reading.unlock();
  EXPECT_EQ(changed.wait_for(testing::kHangCap), std::future_status::ready);
}

TEST(EnvironmentUse, ATemporaryHomeSetsAndPutsBackTheEnvironmentOnlyWhileNothingReadsIt) {
  const std::string before = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  std::unique_ptr<testing::TempHome> home;
  expectHeldBackByAReader([&] { home = std::make_unique<testing::TempHome>(); });
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(std::getenv("HOME"), home->root().string());
  expectHeldBackByAReader([&] { home.reset(); });
  EXPECT_EQ(std::string(std::getenv("HOME") != nullptr ? std::getenv("HOME") : ""), before);
}

}  // namespace
}  // namespace marquelle
