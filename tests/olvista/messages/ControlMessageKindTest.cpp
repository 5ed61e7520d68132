/*
 * Checks the table of control message kinds: the full list and its order, the exact raw names, and
 * the directions each kind may travel. The helper copies the span returned by allowedDirections
 * into a vector so tests can compare it directly. Each direction test also checks that isAllowed
 * agrees with that list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "olvista/messages/ControlMessageKind.hpp"

namespace olvista {
namespace {

using Direction = FrameCodec::RecordDirection;
using Kind = ControlMessageKind;

std::vector<Direction> directionsOf(Kind kind) {
    const auto span = allowedDirections(kind);
    return {span.begin(), span.end()};
}

TEST(ControlMessageKind, EveryNameRoundTripsInIndexOrder) {
    const auto& kinds = allControlMessageKinds();
    // The list holds 83 kinds. Adding or removing one means updating this count, the last index
    // below, and the totals in DirectionTotals, which sum to the same 83.
    ASSERT_EQ(kinds.size(), 83u);
    for (std::size_t index = 0; index < kinds.size(); ++index) {
        SCOPED_TRACE(index);
        // indexOf must return a kind's position in the list, and its raw name must map back to the
        // same kind, so names cannot repeat.
        EXPECT_EQ(indexOf(kinds[index]), index);
        EXPECT_EQ(controlMessageKindFromRawValue(rawValue(kinds[index])), kinds[index]);
    }
    EXPECT_EQ(rawValue(kinds[0]), "hello");
    EXPECT_EQ(rawValue(kinds[82]), "scrollStateChanged");
    // Fixed indices in the middle of the list pin the order, so inserting a kind earlier makes
    // these fail.
    EXPECT_EQ(indexOf(Kind::close), 11u);
    EXPECT_EQ(indexOf(Kind::closeAck), 12u);
    EXPECT_EQ(indexOf(Kind::quicProbeRequest), 60u);
}

TEST(ControlMessageKind, RawValuesMatchExactly) {
    // Lookup is exact: a different case, a leading or trailing space, or the empty string all give
    // nullopt.
    for (const char* text : {"Hello", "hello ", "", "HELLO", "scrollstatechanged", " ping"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(controlMessageKindFromRawValue(text), std::nullopt);
    }
    EXPECT_EQ(controlMessageKindFromRawValue("hello"), Kind::hello);
    EXPECT_EQ(controlMessageKindFromRawValue("scrollStateChanged"), Kind::scrollStateChanged);
}

TEST(ControlMessageKind, DirectionsPerKind) {
    const std::vector<Direction> clientToHost{Direction::clientToHost};
    const std::vector<Direction> hostToClient{Direction::hostToClient};
    const std::vector<Direction> both{Direction::clientToHost, Direction::hostToClient};
    struct Case {
        Kind kind;
        std::vector<Direction> expected;
    };
    const Case cases[] = {
        {Kind::ping, both},
        {Kind::pong, both},
        {Kind::close, both},
        {Kind::closeAck, both},
        {Kind::hello, clientToHost},
        {Kind::authenticationChallenge, hostToClient},
        {Kind::clipboardTransfer, both},
        {Kind::dragTransferRequest, both},
        {Kind::dragTransfer, both},
        {Kind::sharedClipboardOffer, both},
        {Kind::sharedClipboardFetch, both},
        {Kind::cancelSharedClipboardFetch, both},
        {Kind::sharedClipboardTransfer, both},
        {Kind::sharedClipboardFetchResult, both},
        {Kind::setSharedClipboard, clientToHost},
        {Kind::clearSharedClipboard, clientToHost},
        {Kind::inputEvent, clientToHost},
        {Kind::cursorPosition, hostToClient},
        {Kind::systemAudioRoutingOffer, hostToClient},
        {Kind::quicProbeOffer, hostToClient},
        {Kind::scrollStateChanged, hostToClient},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(rawValue(testCase.kind));
        EXPECT_EQ(directionsOf(testCase.kind), testCase.expected);
        // isAllowed must be true exactly for the directions the case lists.
        for (auto direction : {Direction::clientToHost, Direction::hostToClient}) {
            const bool listed = std::find(testCase.expected.begin(), testCase.expected.end(), direction) !=
                                testCase.expected.end();
            EXPECT_EQ(isAllowed(testCase.kind, direction), listed);
        }
    }
}

TEST(ControlMessageKind, DirectionTotals) {
    int clientOnly = 0;
    int hostOnly = 0;
    int twoWay = 0;
    for (auto kind : allControlMessageKinds()) {
        const auto directions = directionsOf(kind);
        ASSERT_FALSE(directions.empty());
        // A two-way kind must list clientToHost first; a one-way kind is counted by its single
        // direction.
        if (directions.size() == 2) {
            EXPECT_EQ(directions[0], Direction::clientToHost);
            ++twoWay;
        } else if (directions[0] == Direction::clientToHost) {
            ++clientOnly;
        } else {
            ++hostOnly;
        }
        for (auto direction : {Direction::clientToHost, Direction::hostToClient}) {
            EXPECT_EQ(isAllowed(kind, direction),
                      std::find(directions.begin(), directions.end(), direction) != directions.end());
        }
    }
    // 37 + 34 + 12 = 83, so every kind falls in exactly one group.
    EXPECT_EQ(clientOnly, 37);
    EXPECT_EQ(hostOnly, 34);
    EXPECT_EQ(twoWay, 12);
}

}  // namespace
}  // namespace olvista
