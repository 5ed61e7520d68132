/*
 * Checks UUID text parsing, formatting, byte access, equality, ordering and hashing. parse accepts
 * only the hyphenated 8-4-4-4-12 hex form in either letter case and returns an empty result for
 * anything else. toString always writes upper case.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "olvista/core/UUID.hpp"

namespace olvista {
namespace {

constexpr std::string_view upperText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
constexpr std::array<std::uint8_t, 16> expectedBytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                                     0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};

TEST(UUIDTest, ReadsEitherCaseAndWritesUpperCase) {
    for (const std::string_view text : {upperText, std::string_view("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
                                        std::string_view("e621E1f8-C36c-495A-93fC-0C247a3e6E5f")}) {
        SCOPED_TRACE(text);
        const auto uuid = UUID::parse(text);
        ASSERT_TRUE(uuid);
        EXPECT_EQ(uuid->bytes, expectedBytes);
        EXPECT_EQ(uuid->toString(), upperText);
    }
}

// The refused forms are: no hyphens; braces or a urn prefix; one digit short or one too many; a
// leading space; a non-hex digit; a wrong or misplaced separator; a sign; non-ASCII bytes where a
// digit belongs.
TEST(UUIDTest, RefusesEveryOtherForm) {
    const std::vector<std::string> refused{
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
        "urn:uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",
        " E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
        "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",
        "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E-F",
        "+621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E\xC3\xA9",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(UUID::parse(text));
    }
}

// A default UUID formats as all zeros and orders below the sample. Flipping the low bit of the
// last byte gives a distinct value, and a set built from three entries with one duplicate keeps
// two.
TEST(UUIDTest, BytesComparisonAndHashing) {
    const auto uuid = UUID::fromBytes(expectedBytes);
    EXPECT_EQ(uuid, *UUID::parse(upperText));
    EXPECT_EQ(UUID{}.toString(), "00000000-0000-0000-0000-000000000000");

    auto other = uuid;
    other.bytes[15] ^= 1;
    EXPECT_NE(uuid, other);
    EXPECT_LT(UUID{}, uuid);
    const std::unordered_set<UUID> set{uuid, other, uuid};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace olvista
