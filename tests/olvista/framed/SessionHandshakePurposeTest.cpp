#include <gtest/gtest.h>

#include "olvista/framed/SessionHandshakePurpose.hpp"

namespace olvista {
namespace {

TEST(SessionHandshakePurposeTest, OnlyTheExactRawValueNamesThePurpose) {
    EXPECT_EQ(rawValue(SessionHandshakePurpose::session), "session");
    EXPECT_EQ(sessionHandshakePurpose("session"), SessionHandshakePurpose::session);
    for (const std::string_view other : {"Session", "SESSION", "session ", "", "pairing"}) {
        EXPECT_EQ(sessionHandshakePurpose(other), std::nullopt) << other;
    }
}

}  // namespace
}  // namespace olvista
