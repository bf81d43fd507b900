// Allocation failure on demand, as in a process that has run out of memory. Linking this in
// replaces the global operator new of the whole test binary.
#pragma once

#include <cstddef>

namespace kavo::testing {

// While one lives, every allocation through operator new of more than the given bytes fails with
// std::bad_alloc, on every thread.
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace kavo::testing
