// Fresh memory of many megabytes, faulted in ahead of a bulk write.
#pragma once

#include <cstddef>

namespace pexa::memory {

// Below this a buffer is left to fault in page by page.
inline constexpr std::size_t kBulkBytes = std::size_t{1} << 20;

// Advice for a buffer about to be written whole (a file read into it, bytes copied in): back it with
// 2 MiB pages where whole ones fit and fault all of it in with one call, instead of a page fault per
// 4 KiB page, each of which costs far more than writing the page (tens of microseconds on a virtual
// machine). Leaves the bytes as they are; does nothing below kBulkBytes or where the system declines.
void prefault(void* data, std::size_t size);

}  // namespace pexa::memory
