#include "common/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace pexa {
namespace {

constexpr std::size_t kPage = 4096;

// Advice only: no byte of the buffer, nor of the memory beside it, changes, at any alignment.
TEST(Memory, PrefaultKeepsEveryByte) {
  const std::size_t size = (std::size_t{5} << 20) + 12345;
  std::vector<std::uint8_t> bytes(size + 3 * kPage);
  auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>(i * 131 + 7); };
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern(i);
  for (std::size_t offset : {std::size_t{0}, std::size_t{1}, kPage - 1, kPage, 2 * kPage + 17})
    memory::prefault(bytes.data() + offset, size);
  memory::prefault(nullptr, size);
  memory::prefault(bytes.data() + 3, memory::kBulkBytes - 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], pattern(i)) << "byte " << i;
}

// Fresh memory is faulted in: every whole page inside the buffer is resident afterwards, and still zero.
TEST(Memory, PrefaultFaultsInTheWholePagesOfFreshMemory) {
  const std::size_t length = (std::size_t{6} << 20) + 2 * kPage;
  void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(map);
#ifdef MADV_POPULATE_WRITE
  const bool kernel_populates = ::madvise(base, kPage, MADV_POPULATE_WRITE) == 0;
#else
  const bool kernel_populates = false;
#endif
  if (!kernel_populates) {
    ::munmap(map, length);
    GTEST_SKIP() << "this kernel does not fault in on advice";
  }
  // Starts inside the second page and ends inside the last one.
  memory::prefault(base + kPage + 100, length - 2 * kPage);
  std::vector<unsigned char> resident(length / kPage);
  ASSERT_EQ(::mincore(map, length, resident.data()), 0) << errno;
  for (std::size_t page = 2; page + 1 < resident.size(); ++page)
    EXPECT_TRUE(resident[page] & 1) << "page " << page << " of " << resident.size();
  for (std::size_t i = 0; i < length; i += 997) ASSERT_EQ(base[i], 0) << "byte " << i;
  ::munmap(map, length);
}

}  // namespace
}  // namespace pexa
