/*
 * Advises the kernel to back a large buffer with huge pages and to fault it in before it is
 * written.
 */
#include "common/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace pexa::memory {

void prefault(void* data, std::size_t size) {
  if (data == nullptr || size < kBulkBytes) return;
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + size;
  // Only whole pages inside the buffer: the advice never reaches a neighbour's memory.
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = end & ~(kPage - 1);
  if (last <= first) return;
#ifdef MADV_HUGEPAGE
  // Asked for first, so that the populate call below can already fault in huge pages. A buffer
  // from 1 MiB to 7 MiB gives 2 and 6, two huge pages; one from 2.5 to 3.5 gives 4 and 2, so the
  // comparison must come before the unsigned subtraction.
  const std::uintptr_t huge_first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t huge_last = end & ~(kHuge - 1);
  if (huge_last > huge_first)
    ::madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first, MADV_HUGEPAGE);  // advice only
#endif
#ifdef MADV_POPULATE_WRITE
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);  // advice only
#endif
}

}  // namespace pexa::memory
