/*
 * Checks the DeterministicRandom test fake. The same seed gives the same byte stream, each call
 * continues the stream, and produced() counts every byte handed out. Bytes queued with enqueue are
 * returned before the seeded stream.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/fakes/DeterministicRandom.hpp"

namespace platform {
namespace {

TEST(DeterministicRandomTest, RepeatsForTheSameSeedAndDiffersForAnother) {
    DeterministicRandom a(7);
    DeterministicRandom b(7);
    DeterministicRandom c(8);
    const auto first = a.bytes(40);
    EXPECT_EQ(first, b.bytes(40));
    EXPECT_NE(first, c.bytes(40));
    EXPECT_NE(first, a.bytes(40));  // the stream moves on
    // Two draws of 40 bytes make 80.
    EXPECT_EQ(a.produced(), 80u);
}

TEST(DeterministicRandomTest, ServesQueuedBytesFirst) {
    DeterministicRandom scripted(7);
    DeterministicRandom plain(7);
    const std::vector<std::uint8_t> queued{1, 2, 3};
    scripted.enqueue(queued);
    const auto out = scripted.bytes(11);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 3), queued);
    // The 8 bytes after the 3 queued ones equal the first 8 from a fresh generator with the same
    // seed, so queued bytes do not advance the seeded stream.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 3, out.end()), plain.bytes(8));
}

}  // namespace
}  // namespace platform
