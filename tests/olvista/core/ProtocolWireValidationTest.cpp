/*
 * Tests the wire-level validators for codec identifier lists, peer names, peer identifiers,
 * request identifiers and operation identifiers, plus a few fixed protocol limits. Each validator
 * throws `ProtocolWireValidationError` on bad input. `failureOf` turns that into an optional
 * error, so the case tables compare either the full error or just its code. Boundary cases sit one
 * byte on each side of every limit, and a few cases break two rules at once to fix which check is
 * reported.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"

namespace olvista {
namespace {

using Code = ProtocolWireValidationError::Code;

// Runs `check` and returns the error it threw, or nothing when it passed.
std::optional<ProtocolWireValidationError> failureOf(const std::function<void()>& check) {
    try {
        check();
    } catch (const ProtocolWireValidationError& error) {
        return error;
    }
    return std::nullopt;
}

// `count` distinct identifiers of exactly `length` bytes each.
std::vector<std::string> distinctIdentifiers(std::size_t count, std::size_t length) {
    std::vector<std::string> identifiers;
    for (std::size_t index = 0; index < count; ++index) {
        std::string identifier(length, 'c');
        // The first byte comes from `index % 26` and the last from `index / 26`, so with a length
        // of at least 2 every index below 676 gets a different string. Index 27, for example,
        // gives 'b' first and 'b' last.
        identifier[0] = static_cast<char>('a' + index % 26);
        identifier[length - 1] = static_cast<char>('a' + index / 26);
        identifiers.push_back(identifier);
    }
    return identifiers;
}

// A codec list may hold at most 16 identifiers, each 1 to 32 bytes, with at most 256 bytes in
// total and no repeats. 16 × 16 and 8 × 32 both reach exactly 256 bytes and pass, while 9 × 32 =
// 288 bytes fails.
TEST(ProtocolWireValidationTest, CodecIdentifierLists) {
    struct Case {
        const char* label;
        std::vector<std::string> identifiers;
        std::optional<ProtocolWireValidationError> expected;
    };
    // Sixteen valid identifiers, so the seventeenth is the only thing wrong besides its emptiness.
    std::vector<std::string> seventeen = distinctIdentifiers(16, 16);
    seventeen.push_back("");  // never looked at: the count comes first
    // The list also repeats "h264", but the empty first identifier is what gets reported.
    std::vector<std::string> emptyFirst{"", "h264", "h264"};
    const Case cases[] = {
        {"empty list", {}, std::nullopt},
        {"16 of 16 bytes, 256 in all", distinctIdentifiers(16, 16), std::nullopt},
        {"17 identifiers", seventeen, ProtocolWireValidationError(Code::tooManyCodecs)},
        {"32 bytes", {std::string(32, 'a')}, std::nullopt},
        {"33 bytes", {std::string(33, 'a')}, ProtocolWireValidationError(Code::codecIdentifierTooLong)},
        {"8 of 32 bytes", distinctIdentifiers(8, 32), std::nullopt},
        {"9 of 32 bytes", distinctIdentifiers(9, 32),
         ProtocolWireValidationError(Code::codecIdentifierBytesExceeded)},
        {"duplicate",
         {"h264", "hevc", "h264"},
         ProtocolWireValidationError::duplicateCodecIdentifier("h264")},
        {"empty first", emptyFirst, ProtocolWireValidationError(Code::codecIdentifierEmpty)},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(failureOf([&] { ProtocolWireValidation::validateCodecIdentifiers(testCase.identifiers); }),
                  testCase.expected)
            << testCase.label;
    }
}

// The duplicate error carries the repeated identifier, and equality compares it as well as the
// code.
TEST(ProtocolWireValidationTest, DuplicateCodecErrorsCompareTheirIdentifier) {
    EXPECT_EQ(ProtocolWireValidationError::duplicateCodecIdentifier("h264"),
              ProtocolWireValidationError::duplicateCodecIdentifier("h264"));
    EXPECT_FALSE(ProtocolWireValidationError::duplicateCodecIdentifier("h264") ==
                 ProtocolWireValidationError::duplicateCodecIdentifier("hevc"));
    EXPECT_FALSE(ProtocolWireValidationError(Code::peerNameEmpty) ==
                 ProtocolWireValidationError(Code::peerNameTooLong));
}

TEST(ProtocolWireValidationTest, PeerNamesAndIdentifiersCountUTF8Bytes) {
    // 86 three-byte characters: 86 characters but 258 bytes.
    std::string threeByteCharacters;
    for (int index = 0; index < 86; ++index) {
        threeByteCharacters += "\xE2\x82\xAC";
    }
    // Names and identifiers share the same bounds: at least 1 and at most 256 UTF-8 bytes. 86
    // three-byte characters therefore fail at 258 bytes even though they are only 86 characters.
    struct Case {
        const char* label;
        std::string text;
        std::optional<Code> nameFailure;
        std::optional<Code> identifierFailure;
    };
    const Case cases[] = {
        {"empty", "", Code::peerNameEmpty, Code::peerIdentifierEmpty},
        {"one byte", "a", std::nullopt, std::nullopt},
        {"255 bytes", std::string(255, 'a'), std::nullopt, std::nullopt},
        {"256 bytes", std::string(256, 'a'), std::nullopt, std::nullopt},
        {"257 bytes", std::string(257, 'a'), Code::peerNameTooLong, Code::peerIdentifierTooLong},
        {"86 three-byte characters", threeByteCharacters, Code::peerNameTooLong, Code::peerIdentifierTooLong},
    };
    // Keeps only the code, so the expected columns need no payloads.
    const auto codeOf = [](const std::optional<ProtocolWireValidationError>& error) -> std::optional<Code> {
        return error ? std::optional(error->code) : std::nullopt;
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(codeOf(failureOf([&] { ProtocolWireValidation::validatePeerName(testCase.text); })),
                  testCase.nameFailure)
            << testCase.label;
        EXPECT_EQ(codeOf(failureOf([&] { ProtocolWireValidation::validatePeerIdentifier(testCase.text); })),
                  testCase.identifierFailure)
            << testCase.label;
    }
}

// The identifier is optional: absent passes, but when present it must be 1 to 128 bytes.
TEST(ProtocolWireValidationTest, RequestIdentifiers) {
    struct Case {
        const char* label;
        std::optional<std::string> identifier;
        std::optional<Code> expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", std::string(), Code::requestIdentifierEmpty},
        {"128 bytes", std::string(128, 'r'), std::nullopt},
        {"129 bytes", std::string(129, 'r'), Code::requestIdentifierTooLong},
    };
    for (const Case& testCase : cases) {
        const auto error =
            failureOf([&] { ProtocolWireValidation::validateRequestIdentifier(testCase.identifier); });
        EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, testCase.expected) << testCase.label;
    }
}

// Operation identifiers must be 1 to 64 bytes of ASCII letters, digits and the punctuation used in
// the first case. Length is checked before characters, so 65 blanks report too long rather than
// invalid.
TEST(ProtocolWireValidationTest, OperationIdentifiers) {
    struct Case {
        const char* label;
        std::string identifier;
        std::optional<Code> expected;
    };
    const Case cases[] = {
        {"letters, digits and punctuation", "Op-1.copy_Paste", std::nullopt},
        {"64 letters", std::string(64, 'x'), std::nullopt},
        {"65 letters", std::string(65, 'x'), Code::operationIdentifierTooLong},
        {"65 blanks: length before characters", std::string(65, ' '), Code::operationIdentifierTooLong},
        {"empty", "", Code::operationIdentifierEmpty},
        {"blank", "copy paste", Code::invalidOperationIdentifier},
        {"slash", "copy/paste", Code::invalidOperationIdentifier},
        {"non-ASCII letter", "caf\xC3\xA9", Code::invalidOperationIdentifier},
        {"NUL", std::string("a\0b", 3), Code::invalidOperationIdentifier},
    };
    for (const Case& testCase : cases) {
        const auto error =
            failureOf([&] { ProtocolWireValidation::validateOperationIdentifier(testCase.identifier); });
        EXPECT_EQ(error ? std::optional(error->code) : std::nullopt, testCase.expected) << testCase.label;
    }
}

TEST(ProtocolWireValidationTest, LimitsThatDifferFromTheirNeighbours) {
    // Values that look like slips but are deliberate.
    EXPECT_EQ(ProtocolLimits::maximumDirectVideoEncodedByteCount, 64 * 1024 * 1024 - 38);
    EXPECT_EQ(ProtocolLimits::maximumDragItemNameUTF8ByteCount, 255);
    // 8 GiB is 8,589,934,592, beyond 32 bits. Starting the product from `int64_t{8}` keeps the
    // multiplication from overflowing `int`.
    EXPECT_EQ(ProtocolLimits::maximumDragTransferByteCount, std::int64_t{8} * 1024 * 1024 * 1024);
    EXPECT_EQ(ProtocolLimits::maximumSessionResumptionDuration, std::chrono::minutes(5));
}

}  // namespace
}  // namespace olvista
