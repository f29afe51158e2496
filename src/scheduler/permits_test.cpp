/*
 * Tests the permit pools: the light pool's size over a range of processor counts, that the shared
 * pools match fresh ones and a PermitGuard returns its permit when its scope ends, that a pool
 * never lets more than its count run at once, that an acquire blocks until a release, that the two
 * pools count apart, and that copies of a CancelFlag share one state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scheduler/scheduler.h"

namespace vantorix::scheduler {
namespace {

using namespace std::chrono_literals;

TEST(Permits, LightPoolSizeFromLogicalProcessors) {
  struct Case {
    unsigned processors;
    std::size_t light;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 6}, {16, 14}};
  for (const auto& c : cases) EXPECT_EQ(light_permits_for(c.processors), c.light) << c.processors;

  auto [light, heavy] = default_concurrency();
  EXPECT_EQ(light, light_permits_for(platform::logical_processors()));
  EXPECT_EQ(heavy, 1u);
  PermitPools pools = init_permit_pools();
  EXPECT_EQ(pools.light.available(), light);
  EXPECT_EQ(pools.heavy.available(), 1u);
  // The process-wide pair has the same sizes, and every call reaches the same permits.
  PermitPools& shared = PERMIT_POOLS();
  EXPECT_EQ(shared.light.available(), light);
  {
    PermitGuard held(PERMIT_POOLS().heavy);
    EXPECT_EQ(shared.heavy.available(), 0u);
  }
  EXPECT_EQ(shared.heavy.available(), 1u);
}

// Runs `jobs` workers through one pool and reports the most that held a permit at once.
int peak_concurrency(PermitPool& pool, int jobs) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < jobs; ++i) {
    // Each worker holds its permit for the whole body, so `running` counts the workers that are
    // inside the pool at once.
    threads.emplace_back([&] {
      PermitGuard permit(pool);
      int now = ++running;
      int seen = peak.load();
      // Raises peak to `now` unless a larger value is already stored; a failed
      // compare_exchange_weak reloads `seen`, and it may also fail spuriously, hence the loop.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Holding the permit a while lets workers overlap, so a pool that let too many through would
      // raise the peak.
      std::this_thread::sleep_for(5ms);
      --running;
    });
  }
  for (auto& t : threads) t.join();
  return peak;
}

TEST(Permits, PoolBoundsConcurrentWork) {
  PermitPool two(2);
  // At most two, since the ten workers need not overlap; afterwards every permit is back in the
  // pool.
  EXPECT_LE(peak_concurrency(two, 10), 2);
  EXPECT_EQ(two.available(), 2u);
  PermitPool heavy(1);
  EXPECT_EQ(peak_concurrency(heavy, 6), 1);
}

TEST(Permits, AcquireWaitsForARelease) {
  PermitPool pool(1);
  acquire_permit(pool);
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    acquire_permit(pool);
    acquired = true;
    release_permit(pool);
  });
  // Gives the waiter time to reach acquire_permit, where it must still be blocked on the single
  // held permit.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(acquired);
  release_permit(pool);
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(pool.available(), 1u);
}

TEST(Permits, HeavyAndLightPoolsAreIndependent) {
  PermitPools pools{PermitPool(2), PermitPool(1)};
  PermitGuard heavy(pools.heavy);
  PermitGuard light_a(pools.light);
  PermitGuard light_b(pools.light);  // would block if the pools shared permits
  EXPECT_EQ(pools.light.available(), 0u);
  EXPECT_EQ(pools.heavy.available(), 0u);
}

TEST(CancelFlag, SharedBetweenHolders) {
  CancelFlag flag = new_cancel_flag();
  CancelFlag copy = flag;
  EXPECT_FALSE(copy.is_set());
  // The thread sets its own copy of the flag, and `copy` sees it, so every copy reaches one shared
  // state.
  std::thread([flag] { flag.set(); }).join();
  EXPECT_TRUE(copy.is_set());
  EXPECT_FALSE(new_cancel_flag().is_set());
}

}  // namespace
}  // namespace vantorix::scheduler
