#include <gtest/gtest.h>

#include "tests/tools/test-client/HexBytes.hpp"
#include "tools/test-client/RetryPacket.hpp"

namespace testclient::testing {
namespace {

// RFC 9001, appendix A.4 (its integrity tag checked with Python's cryptography package).
const std::string rfcRetry = "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba";

TEST(RetryPacketTest, ReadsWhereToGoNextAndTheToken) {
    const auto retry = RetryPacket::parse(fromHex(rfcRetry));
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->destination.empty());
    EXPECT_EQ(toHex(retry->source), "f067a5502a4262b5");
    EXPECT_EQ(std::string(retry->token.begin(), retry->token.end()), "token");
}

TEST(RetryPacketTest, ReadsNothingElse) {
    const auto bytes = fromHex(rfcRetry);
    auto altered = [&](std::size_t index, std::uint8_t with) {
        auto changed = bytes;
        changed[index] ^= with;
        return changed;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    for (const auto& c :
         {Case{"empty", {}}, Case{"an Initial", altered(0, 0x30)}, Case{"version 2", altered(4, 0x03)},
          Case{"no token", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 15 + 16)},
          Case{"cut in the source ID", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 10)},
          Case{"a source ID longer than 20", altered(6, 0x20)}}) {
        EXPECT_FALSE(RetryPacket::parse(c.bytes)) << c.name;
    }
}

}  // namespace
}  // namespace testclient::testing
