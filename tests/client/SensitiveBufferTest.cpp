/*
 * Checks that SensitiveBuffer zeroes its whole allocated block before handing it back. The block
 * may be released by destruction after a shrink, by move assignment, by growth, by adopting a
 * vector, by copying or by explicit release, and values must survive growth. CheckingAllocator
 * fills every new block with 0xA5. On deallocation it records in the shared g_log whether all n *
 * sizeof(U) bytes were zero. The fixture resets g_log before each test, so the counts belong to
 * that test alone.
 */
#include "talvorn/client/SensitiveBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace talvorn {
namespace {

// Records, for every block handed back, whether all its bytes were zero.
struct FreeLog {
  int blocks = 0;
  int dirty_blocks = 0;
};
FreeLog g_log;

template <typename U>
struct CheckingAllocator {
  using value_type = U;
  CheckingAllocator() = default;
  template <typename W>
  CheckingAllocator(const CheckingAllocator<W>&) {}
  U* allocate(size_t n) {
    U* p = std::allocator<U>().allocate(n);
    // A nonzero fill means capacity the buffer never wrote still counts as dirty unless it is
    // wiped.
    std::memset(static_cast<void*>(p), 0xA5, n * sizeof(U));
    return p;
  }
  void deallocate(U* p, size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    bool clean = true;
    for (size_t i = 0; i < n * sizeof(U); ++i) {
      clean = clean && bytes[i] == 0;
    }
    ++g_log.blocks;
    g_log.dirty_blocks += clean ? 0 : 1;
    std::allocator<U>().deallocate(p, n);
  }
  template <typename W>
  bool operator==(const CheckingAllocator<W>&) const {
    // All instances compare equal, so one container may free a block another allocated, as moves
    // need.
    return true;
  }
};

using CheckedBytes = std::vector<int8_t, CheckingAllocator<int8_t>>;
using CheckedWords = std::vector<uint64_t, CheckingAllocator<uint64_t>>;

class SensitiveBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = {}; }
};

TEST_F(SensitiveBufferTest, DestructorWipesWholeCapacityAfterShrink) {
  {
    SensitiveBuffer<CheckedWords> buffer(64, 0x1234567890ABCDEFull);
    // Shrinking keeps the 64-word block, so the destructor must wipe all 64 words, not just the 3
    // in use.
    buffer.resize(3);
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_EQ(buffer.capacity(), 64u);
  }
  EXPECT_EQ(g_log.blocks, 1);
  EXPECT_EQ(g_log.dirty_blocks, 0);
}

TEST_F(SensitiveBufferTest, MoveAssignmentWipesOldStorageFirst) {
  SensitiveBuffer<CheckedBytes> target(100, int8_t{-1});
  SensitiveBuffer<CheckedBytes> source(10, int8_t{1});
  const int8_t* moved_block = source.data();
  target = std::move(source);
  // Only the target's old 100-byte block is freed, already zeroed; the source's block is taken
  // over rather than copied.
  EXPECT_EQ(g_log.blocks, 1);
  EXPECT_EQ(g_log.dirty_blocks, 0);
  EXPECT_EQ(target.data(), moved_block);
  ASSERT_EQ(target.size(), 10u);
  EXPECT_EQ(target[9], 1);
}

TEST_F(SensitiveBufferTest, GrowthWipesTheOldBlockAndKeepsValues) {
  SensitiveBuffer<CheckedBytes> buffer{1, -1, 1};
  buffer.push_back(-1);  // capacity 3 -> 6
  buffer.resize(50, int8_t{1});
  buffer.reserve(200);
  // Three freed blocks: the 3-byte one at push_back, the 6-byte one at resize, and the one resize
  // allocated, freed at reserve.
  EXPECT_EQ(g_log.blocks, 3);
  EXPECT_EQ(g_log.dirty_blocks, 0);
  ASSERT_EQ(buffer.size(), 50u);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], -1);
  EXPECT_EQ(buffer[3], -1);
  EXPECT_EQ(buffer[49], 1);
  // Growth within the capacity keeps the block.
  const int8_t* block = buffer.data();
  buffer.resize(200);
  EXPECT_EQ(buffer.data(), block);
  EXPECT_EQ(buffer[199], 0);
  EXPECT_EQ(g_log.blocks, 3);
}

TEST_F(SensitiveBufferTest, TakingAVectorAndCopyingAreWipedToo) {
  {
    CheckedBytes plain(40, int8_t{1});
    SensitiveBuffer<CheckedBytes> owner(std::move(plain));
    SensitiveBuffer<CheckedBytes> copy = owner.Copy();
    EXPECT_NE(copy.data(), owner.data());
    EXPECT_EQ(copy.size(), 40u);
    EXPECT_EQ(copy[39], 1);
    owner.clear_and_release();
    EXPECT_EQ(owner.capacity(), 0u);
    EXPECT_EQ(g_log.blocks, 1);
  }
  // The copy's block is the second one freed, at the end of the scope.
  EXPECT_EQ(g_log.blocks, 2);
  EXPECT_EQ(g_log.dirty_blocks, 0);
}

}  // namespace
}  // namespace talvorn
