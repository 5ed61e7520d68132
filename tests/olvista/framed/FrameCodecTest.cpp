#include <gtest/gtest.h>

#include "olvista/framed/FrameCodec.hpp"

namespace olvista {
namespace {

TEST(FrameCodecTest, RecordDirectionsAndTheirRawValues) {
    using Direction = FrameCodec::RecordDirection;
    EXPECT_EQ(FrameCodec::allRecordDirections,
              (std::array{Direction::clientToHost, Direction::hostToClient}));
    EXPECT_EQ(rawValue(Direction::clientToHost), 0);
    EXPECT_EQ(rawValue(Direction::hostToClient), 1);
    EXPECT_EQ(FrameCodec::recordDirection(0), Direction::clientToHost);
    EXPECT_EQ(FrameCodec::recordDirection(1), Direction::hostToClient);
    EXPECT_EQ(FrameCodec::recordDirection(2), std::nullopt);
    EXPECT_EQ(FrameCodec::recordDirection(255), std::nullopt);
}

}  // namespace
}  // namespace olvista
