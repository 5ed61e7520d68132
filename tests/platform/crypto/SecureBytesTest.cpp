/*
 * Checks that SecureBytes equality weighs both length and content, and that a moved-from or wiped
 * buffer reports empty.
 */
#include <gtest/gtest.h>

#include <array>

#include "platform/crypto/SecureBytes.hpp"

namespace platform {
namespace {

TEST(SecureBytesTest, ComparesByContentAndSize) {
    const std::array<std::uint8_t, 3> abc{1, 2, 3};
    const std::array<std::uint8_t, 3> abd{1, 2, 4};
    EXPECT_EQ(SecureBytes(abc), SecureBytes(abc));
    EXPECT_FALSE(SecureBytes(abc) == SecureBytes(abd));
    // A two-byte prefix of the same data must still compare unequal, so equality looks at length
    // and not only at the shared bytes.
    EXPECT_FALSE(SecureBytes(abc) == SecureBytes(std::span(abc).first(2)));
    EXPECT_EQ(SecureBytes(), SecureBytes());
}

TEST(SecureBytesTest, MoveLeavesTheSourceEmptyAndWipeEmpties) {
    const std::array<std::uint8_t, 2> bytes{9, 9};
    SecureBytes a(bytes);
    SecureBytes b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(b.size(), 2u);
    b.wipe();
    EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace platform
