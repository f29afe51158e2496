/*
 * Counting semaphores on a PermitPool's mutex, condition variable and count: acquire_permit blocks
 * until the count is above zero and takes one, and release_permit returns one and wakes one
 * waiter. A process-wide pair holds a light pool sized from the processor count and a heavy pool
 * of one.
 */
#include "platform/platform.h"
#include "scheduler/scheduler.h"

namespace vantorix::scheduler {

std::size_t PermitPool::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

void acquire_permit(PermitPool& pool) {
  std::unique_lock lock(pool.mutex_);
  pool.freed_.wait(lock, [&] { return pool.permits_ > 0; });
  --pool.permits_;
}

void release_permit(PermitPool& pool) {
  {
    std::lock_guard lock(pool.mutex_);
    ++pool.permits_;
  }
  // Notified once the lock is released, so the woken waiter can take the mutex at once.
  pool.freed_.notify_one();
}

std::size_t light_permits_for(unsigned logical_processors) {
  const unsigned c = logical_processors == 0 ? 1 : logical_processors;
  // Above three processors two are left free: 4 gives 2 and 8 gives 6; 0 to 3 give 1.
  return c > 3 ? c - 2 : 1;
}

PermitPools init_permit_pools() {
  return PermitPools{PermitPool(light_permits_for(platform::logical_processors())), PermitPool(1)};
}

PermitPools& PERMIT_POOLS() {
  // A function-local static is built once, even with threads racing on the first call, and every
  // call returns these same pools.
  static PermitPools pools = init_permit_pools();
  return pools;
}

std::pair<std::size_t, std::size_t> default_concurrency() {
  return {light_permits_for(platform::logical_processors()), 1};
}

CancelFlag new_cancel_flag() { return CancelFlag(); }

}  // namespace vantorix::scheduler
