/*
 * Checks labeledPayload's bytes against hand-written hex, including empty labels and parts, and
 * the big-endian form of a part length that needs more than one byte.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/LabeledPayload.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using testsupport::bytesOf;
using testsupport::fromHex;
using testsupport::toHex;

// Expected bytes written out by hand from the layout: label, 0x00, then length-prefixed parts.
TEST(LabeledPayloadTest, LaysOutLabelSeparatorAndLengthPrefixedParts) {
    const auto ab = bytesOf("ab");
    const std::vector<std::uint8_t> empty;

    struct Case {
        const char* name;
        std::string_view label;
        std::vector<std::span<const std::uint8_t>> parts;
        const char* expectedHex;
    };
    // 0x4c is "L"; each part length takes four bytes even when it is zero.
    const std::vector<Case> cases = {
        {"no parts", "L", {}, "4c00"},
        {"empty label and no parts", "", {}, "00"},
        {"empty part keeps its zero length",
         "L",
         {empty, ab},
         "4c00"
         "00000000"
         "00000002"
         "6162"},
        {"order of parts is kept",
         "L",
         {ab, empty},
         "4c00"
         "00000002"
         "6162"
         "00000000"},
        {"label as UTF-8 bytes",
         "Brivon \xC3\xA9",
         {ab},
         "427269766f6e20c3a9"
         "00"
         "00000002"
         "6162"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(labeledPayload(c.label, c.parts)), c.expectedHex) << c.name;
    }
}

TEST(LabeledPayloadTest, LongPartLengthIsBigEndian) {
    const std::vector<std::uint8_t> part(300, 0x5A);
    const auto payload = labeledPayload("L", {part});
    // One label byte, one separator byte, four length bytes, then the 300 data bytes.
    ASSERT_EQ(payload.size(), 2u + 4 + 300);
    // 300 is 0x12C, so after the label and separator the length reads 0000012c.
    EXPECT_EQ(toHex(std::span(payload).first(6)), "4c000000012c");
    EXPECT_EQ(payload.back(), 0x5A);
}

}  // namespace
}  // namespace olvista
