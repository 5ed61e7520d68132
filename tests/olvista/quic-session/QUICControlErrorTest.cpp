/*
 * Checks QUICControlError equality, which compares both the error case and its payload. The same
 * code with a different size or feature name is unequal, while identical values are equal.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICControlError.hpp"

namespace olvista {
namespace {

using Code = QUICControlError::Code;

TEST(QUICControlErrorTest, ComparesCaseAndPayload) {
    EXPECT_NE(QUICControlError::payloadTooLarge(5), QUICControlError::payloadTooLarge(6));
    EXPECT_EQ(QUICControlError::payloadTooLarge(5), QUICControlError::payloadTooLarge(5));
    EXPECT_EQ(QUICControlError(Code::invalidMessage), QUICControlError(Code::invalidMessage));
    EXPECT_NE(QUICControlError(Code::invalidMessage), QUICControlError(Code::invalidDirection));
    EXPECT_EQ(QUICControlError::featureNotNegotiated("hdr-video"),
              QUICControlError::featureNotNegotiated("hdr-video"));
    EXPECT_NE(QUICControlError::featureNotNegotiated("hdr-video"),
              QUICControlError::featureNotNegotiated("pulled-windows"));
    EXPECT_NE(QUICControlError::unsupportedControl("hello"),
              QUICControlError::unsupportedControl("helloAck"));
    // Same name, different case: the shared text alone must not make two errors equal.
    EXPECT_NE(QUICControlError::unsupportedControl("hello"), QUICControlError::featureNotNegotiated("hello"));
}

}  // namespace
}  // namespace olvista
