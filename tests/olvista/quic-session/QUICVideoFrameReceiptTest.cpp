/*
 * Checks QUICVideoFrameReceipt construction and equality. A table of epoch and frame pairs is fed
 * to the constructor, and each row either expects the three accessors to echo the inputs or
 * expects a QUICControlError with a given code. The rows that pair a bad epoch with a bad frame
 * show that the invalid epoch is the one reported, so the epoch check has to come before the frame
 * check.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICVideoFrameReceipt.hpp"

namespace olvista {
namespace {

using Code = QUICControlError::Code;

TEST(QUICVideoFrameReceiptTest, ChecksEpochBeforeFrameNumber) {
    struct Case {
        std::string name;
        std::uint64_t epoch;
        std::uint64_t frame;
        std::optional<Code> expected;
    };
    // The accepted ranges shown here are epoch 1 through UINT64_MAX - 1 and frame 0 through
    // UINT64_MAX - 1.
    const Case cases[] = {
        {"first frame", 1, 0, std::nullopt},
        {"largest values", UINT64_MAX - 1, UINT64_MAX - 1, std::nullopt},
        {"frame exhausted", 1, UINT64_MAX, Code::invalidFrameSequenceNumber},
        {"epoch 0", 0, 5, Code::invalidConfigurationEpoch},
        {"epoch 0 whatever the frame", 0, UINT64_MAX, Code::invalidConfigurationEpoch},
        {"epoch 2^64-1", UINT64_MAX, 5, Code::invalidConfigurationEpoch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const QUICVideoFrameReceipt receipt(7, c.epoch, c.frame);
            // Reaching this line means the constructor did not throw, so a row that expects an
            // error code fails here.
            EXPECT_FALSE(c.expected);
            EXPECT_EQ(receipt.surfaceIdentifier(), 7u);
            EXPECT_EQ(receipt.configurationEpoch(), c.epoch);
            EXPECT_EQ(receipt.frameSequenceNumber(), c.frame);
        } catch (const QUICControlError& error) {
            // ASSERT returns from the test on an unexpected error, before *c.expected would
            // dereference an empty optional.
            ASSERT_TRUE(c.expected) << error.what();
            EXPECT_EQ(error, QUICControlError(*c.expected));
        }
    }
}

// Each inequality changes exactly one constructor argument, so equality must compare the surface,
// the epoch and the frame.
TEST(QUICVideoFrameReceiptTest, ComparesAllFields) {
    const QUICVideoFrameReceipt base(0, 2, 3);
    EXPECT_EQ(base, QUICVideoFrameReceipt(0, 2, 3));
    EXPECT_NE(base, QUICVideoFrameReceipt(1, 2, 3));
    EXPECT_NE(base, QUICVideoFrameReceipt(0, 3, 3));
    EXPECT_NE(base, QUICVideoFrameReceipt(0, 2, 4));
}

}  // namespace
}  // namespace olvista
