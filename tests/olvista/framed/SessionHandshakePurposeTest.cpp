/*
 * Checks that the session handshake purpose maps to and from exactly the raw string "session",
 * both as a plain value and as a JSON string. Every other spelling is refused.
 */
#include <gtest/gtest.h>

#include "olvista/framed/SessionHandshakePurpose.hpp"

namespace olvista {
namespace {

TEST(SessionHandshakePurposeTest, OnlyTheExactRawValueNamesThePurpose) {
    EXPECT_EQ(rawValue(SessionHandshakePurpose::session), "session");
    EXPECT_EQ(sessionHandshakePurpose("session"), SessionHandshakePurpose::session);
    // Different case, a trailing space, the empty string and another word all fail. The match is
    // therefore exact, with no case folding or trimming.
    for (const std::string_view other : {"Session", "SESSION", "session ", "", "pairing"}) {
        EXPECT_EQ(sessionHandshakePurpose(other), std::nullopt) << other;
    }
}

TEST(SessionHandshakePurposeTest, JsonIsTheRawValueString) {
    EXPECT_EQ(encodeJson(SessionHandshakePurpose::session), R"("session")");
    EXPECT_EQ(decodeJson<SessionHandshakePurpose>(R"("session")"), SessionHandshakePurpose::session);
    for (const char* json : {R"("Session")", R"("")", "0", "null"}) {
        EXPECT_THROW(decodeJson<SessionHandshakePurpose>(json), DecodingError) << json;
    }
}

}  // namespace
}  // namespace olvista
