#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <vector>

#include "platform/crypto/SecureRandom.hpp"

namespace platform {
namespace {

TEST(SecureRandomTest, FillsBuffersWithDifferentBytes) {
    std::vector<std::uint8_t> a(32);
    std::vector<std::uint8_t> b(32);
    SecureRandom::fillBytes(a);
    SecureRandom::shared().fill(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<std::uint8_t>(32, 0));
    SecureRandom::fillBytes({});  // nothing to do, and no failure

    RandomSource& source = SecureRandom::shared();
    EXPECT_EQ(source.bytes(16).size(), 16u);
    EXPECT_EQ(source.secretBytes(32).size(), 32u);
}

TEST(SecureRandomTest, StopsTheProgramWhenTheGeneratorFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // Make the process's generator impossible to set up: every request then fails.
            RAND_set_DRBG_type(nullptr, "no-such-generator", nullptr, nullptr, nullptr);
            std::vector<std::uint8_t> bytes(16);
            SecureRandom::fillBytes(bytes);
        },
        "secure random generator failed");
}

}  // namespace
}  // namespace platform
