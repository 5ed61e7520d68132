/*
 * Pins the two encryption modes, their order in allEncryptionModes, their raw text values, and
 * their JSON form, which is the raw value written as a JSON string.
 */
#include <gtest/gtest.h>

#include "olvista/core/EncryptionMode.hpp"

namespace olvista {
namespace {

TEST(EncryptionModeTest, RawValuesRoundTripInDeclaredOrder) {
    ASSERT_EQ(allEncryptionModes.size(), 2u);
    EXPECT_EQ(allEncryptionModes[0], EncryptionMode::chaChaPoly);
    EXPECT_EQ(allEncryptionModes[1], EncryptionMode::tlsPSK);
    EXPECT_EQ(rawValue(EncryptionMode::chaChaPoly), "cc20");
    EXPECT_EQ(rawValue(EncryptionMode::tlsPSK), "tls12");
    for (const auto mode : allEncryptionModes) {
        EXPECT_EQ(encryptionModeFromRawValue(rawValue(mode)), mode);
    }
}

TEST(EncryptionModeTest, OnlyTheExactRawValuesAreRecognised) {
    // Matching is exact. Other letter cases, near versions, blanks, the case names themselves and
    // a value followed by a NUL inside the view are all refused.
    const std::string_view texts[] = {"CC20",  "TLS12",      "Tls12",  "cc21",
                                      "tls13", "tls1",       "",       " cc20",
                                      "cc20 ", "chaChaPoly", "tlsPSK", std::string_view("cc20\0", 5)};
    for (const auto text : texts) {
        EXPECT_EQ(encryptionModeFromRawValue(text), std::nullopt) << text;
    }
}

TEST(EncryptionModeTest, JsonIsTheRawValueText) {
    EXPECT_EQ(encodeJson(EncryptionMode::tlsPSK), "\"tls12\"");
    EXPECT_EQ(decodeJson<EncryptionMode>("\"cc20\""), EncryptionMode::chaChaPoly);
    // A JSON string that names no mode fails as dataCorrupted rather than typeMismatch, since the
    // value has the right JSON type.
    try {
        decodeJson<EncryptionMode>("\"TLS12\"");
        ADD_FAILURE() << "decoded an unknown raw value";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.code, DecodingError::Code::dataCorrupted);
    }
}

}  // namespace
}  // namespace olvista
