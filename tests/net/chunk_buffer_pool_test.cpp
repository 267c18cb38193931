/*
 * Checks that the pool hands spent string buffers out again with their allocation intact, and that
 * it keeps no more than its three bounds allow. Buffers enter by give_back, which takes them by
 * move, and leave by fill, which copies bytes into one.
 */
#include "net/chunk_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestigar::net {
namespace {

TEST(ChunkBufferPool, RefillsGivenBuffersWithoutGrowingThem) {
  ChunkBufferPool pool(4, 1024, 4096);
  // Long enough to live on the heap, so moving the string keeps its address.
  std::string spent(300, 'x');
  const char* storage = spent.data();
  pool.give_back(std::move(spent));
  ASSERT_EQ(pool.size(), 1u);
  const std::string bytes = "data: {\"id\":1}\n\n";
  std::string chunk = pool.fill(bytes.data(), bytes.size());
  EXPECT_EQ(chunk, bytes);
  EXPECT_EQ(chunk.data(), storage);  // the same allocation, not a new one
  EXPECT_EQ(pool.size(), 0u);
  // An empty pool still fills.
  EXPECT_EQ(pool.fill("ab", 2), "ab");
}

TEST(ChunkBufferPool, KeepsOnlyWhatItsBoundsAllow) {
  const struct {
    const char* name;
    std::vector<std::size_t> capacities;  // of the buffers given back, in order
    std::size_t kept;
  } cases[] = {
      {"within every bound", {100, 200, 300}, 3},
      {"beyond the count", {100, 100, 100, 100, 100, 100}, 4},
      {"a buffer larger than a chunk buffer", {100, 5000, 100}, 2},
      {"beyond the bytes in all", {1000, 1000, 1000, 1000, 1000}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bounds are the count, the bytes of one buffer and the bytes in all. Three buffers of
    // 1000 make 3000, and a fourth would pass 3500.
    ChunkBufferPool pool(4, 2048, 3500);
    for (std::size_t capacity : c.capacities) {
      std::string spent;
      spent.reserve(capacity);
      pool.give_back(std::move(spent));
    }
    EXPECT_EQ(pool.size(), c.kept);
  }
}

}  // namespace
}  // namespace vestigar::net
