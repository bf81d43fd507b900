/*
 * Replaces the global operator new so that any request larger than the limit set by a live
 * AllocationLimit throws std::bad_alloc; a limit of 0 means no limit.
 */
#include "allocation_limit.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace kavo::testing {
namespace {

std::atomic<std::size_t> limit{0};  // 0: no limit

}  // namespace

AllocationLimit::AllocationLimit(std::size_t bytes) { limit.store(bytes); }
AllocationLimit::~AllocationLimit() { limit.store(0); }

}  // namespace kavo::testing

void* operator new(std::size_t size) {
  const std::size_t most = kavo::testing::limit.load(std::memory_order_relaxed);
  if (most != 0 && size > most) throw std::bad_alloc();
  // malloc(0) may return null, so a zero-byte request asks for one byte instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
