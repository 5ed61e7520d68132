/*
 * Tests the allocator QuicConnectionMemory gives the QUIC library through an ngtcp2_mem table.
 * Large blocks are mapped pages, freed ones are kept for reuse of the same size up to `keptMost`
 * bytes, and small requests go to the heap. `counts()` reports how many blocks are mapped and how
 * many are kept. The allocator is process-wide, so the tests compare counts against a snapshot
 * rather than absolute values.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/quic/QuicConnectionMemory.hpp"

namespace platform {
namespace {

const ngtcp2_mem& memory() {
    return *QuicConnectionMemory::forConnections();
}

// How many pages of [block, block + size) are in memory.
std::size_t residentPages(void* block, std::size_t size) {
    // Rounds the block's start down to a page boundary and counts pages up to its end. With
    // 4096-byte pages, a block at 0x1010 of 12184 bytes gives first 0x1000, a span of 12200 bytes
    // and (12200 + 4095) / 4096 = 3 pages.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(block) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(block) + size;
    std::vector<unsigned char> pages((end - first + page - 1) / page);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(first), end - first, pages.data()), 0);
    std::size_t resident = 0;
    for (const auto each : pages) {
        // mincore sets the lowest bit of a page's byte when it is resident.
        resident += each & 1;
    }
    return resident;
}

// The library's blocks of 12 KB, filled as a stalled handshake fills them: their first bytes.
TEST(QuicConnectionMemoryTest, ABlockCostsThePagesWrittenAndComesBackZeroedForItsSize) {
    // A size spanning several pages, of which only the first is written, so the rest should never
    // be touched.
    constexpr std::size_t size = 12'184;
    auto* block = static_cast<unsigned char*>(memory().calloc(1, size, nullptr));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xab, 100);
    EXPECT_EQ(residentPages(block, size), 1u) << "only the page written is in memory";
    // The snapshot is taken while the block is live, so freeing it must raise `kept` by one.
    const auto before = QuicConnectionMemory::counts();
    memory().free(block, nullptr);
    EXPECT_EQ(QuicConnectionMemory::counts().kept, before.kept + 1);
    // The next block of that size is the one kept, zeroed where asked.
    auto* again = static_cast<unsigned char*>(memory().calloc(1, size, nullptr));
    // Getting the same address back with `mapped` unchanged shows the kept block was reused, not a
    // new mapping.
    EXPECT_EQ(again, block);
    EXPECT_EQ(QuicConnectionMemory::counts().mapped, before.mapped);
    // The whole block is compared, so the 100 bytes written as 0xab before the free must read
    // zero.
    EXPECT_EQ(std::vector<unsigned char>(again, again + size), std::vector<unsigned char>(size, 0));
    memory().free(again, nullptr);
    // A small request is the heap's, and a null one is nothing.
    auto* small = memory().malloc(64, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(QuicConnectionMemory::counts().mapped, before.mapped);
    memory().free(small, nullptr);
    memory().free(nullptr, nullptr);
    // SIZE_MAX / 2 times 4 wraps in size_t, so calloc must refuse it rather than hand out a small
    // block.
    EXPECT_EQ(memory().calloc(SIZE_MAX / 2, 4, nullptr), nullptr) << "a size that overflows";
}

TEST(QuicConnectionMemoryTest, AFloodedHostGivesItsBlocksBackBeyondWhatItKeeps) {
    constexpr std::size_t size = 8'216;
    const auto before = QuicConnectionMemory::counts();
    std::vector<void*> blocks;
    // Twice as many blocks as the kept limit could hold, so at least half the freed ones must be
    // unmapped.
    for (std::size_t index = 0; index < 2 * QuicConnectionMemory::keptMost / size; ++index) {
        blocks.push_back(memory().malloc(size, nullptr));
        ASSERT_NE(blocks.back(), nullptr);
    }
    for (auto* block : blocks) {
        memory().free(block, nullptr);
    }
    const auto after = QuicConnectionMemory::counts();
    // Holds only if no other mapped block is live in the process when the counts are read.
    EXPECT_EQ(after.mapped, after.kept) << "every block freed is kept or unmapped";
    EXPECT_LE(after.kept * size, QuicConnectionMemory::keptMost);
    EXPECT_GT(after.kept, before.kept);
}

TEST(QuicConnectionMemoryTest, ReallocKeepsWhatTheBlockHeldAcrossTheHeapAndPages) {
    // Each pair grows or shrinks a block across the sizes that the heap and pages serve, so
    // realloc must copy between them.
    for (const auto& [from, to] :
         {std::pair<std::size_t, std::size_t>{100, 6'000}, {6'000, 100}, {6'000, 20'000}, {20'000, 5'000}}) {
        auto* block = static_cast<unsigned char*>(memory().malloc(from, nullptr));
        ASSERT_NE(block, nullptr);
        for (std::size_t index = 0; index < from; ++index) {
            // Multiplying by 7 and truncating to a byte gives a pattern that shows bytes copied to
            // the wrong offset.
            block[index] = static_cast<unsigned char>(index * 7);
        }
        auto* moved = static_cast<unsigned char*>(memory().realloc(block, to, nullptr));
        ASSERT_NE(moved, nullptr);
        for (std::size_t index = 0; index < std::min(from, to); ++index) {
            ASSERT_EQ(moved[index], static_cast<unsigned char>(index * 7))
                << from << " to " << to << " at " << index;
        }
        memory().free(moved, nullptr);
    }
    // A null block makes realloc allocate fresh.
    auto* fresh = memory().realloc(nullptr, 5'000, nullptr);
    ASSERT_NE(fresh, nullptr);
    memory().free(fresh, nullptr);
}

}  // namespace
}  // namespace platform
