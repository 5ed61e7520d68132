/*
 * Tests the admission-side pieces of the native listener. These are the listener's reservation
 * capacity, the order in which a direct connection's streams may be claimed, the probe session
 * lifetime flag, and readExactly, which gathers a fixed number of bytes from a receive function.
 * Streams must be claimed as admission first, then interactive, then session streams. Any break of
 * that order throws invalidProtocol and closes the phase for good.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-transport/QUICDirectAdmissionPhase.hpp"
#include "kestrand/quic-transport/QUICNativeListenerCapacity.hpp"
#include "kestrand/quic-transport/QUICProbeSessionLifetime.hpp"
#include "kestrand/quic-transport/ReadExactly.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using Claim = QUICDirectStreamClaim::Kind;
using Stage = QUICDirectAdmissionPhase::StageKind;

olvista::UUID session(std::uint8_t seed) {
    olvista::UUID uuid;
    uuid.bytes.fill(seed);
    return uuid;
}

TEST(QUICNativeListenerCapacityTest, FourReservationsAtATime) {
    QUICNativeListenerCapacity capacity;
    std::vector<std::uint64_t> held;
    for (int i = 0; i < 4; ++i) {
        auto reservation = capacity.reserve();
        ASSERT_TRUE(reservation);
        held.push_back(*reservation);
    }
    // A fifth reservation is refused while four are held.
    EXPECT_FALSE(capacity.reserve());
    capacity.release(held[0]);
    // Releasing the same reservation twice frees it only once. Three stay reserved, so exactly one
    // more fits.
    capacity.release(held[0]);
    EXPECT_EQ(capacity.reservedCount(), 3u);
    EXPECT_TRUE(capacity.reserve());
    EXPECT_FALSE(capacity.reserve());
}

TEST(QUICDirectAdmissionPhaseTest, StreamsOfAGrantedConnection) {
    QUICDirectAdmissionPhase phase;
    EXPECT_EQ(phase.claim().kind, Claim::admission);
    // A granted admission moves the phase to awaiting the interactive stream for session 7.
    phase.completeAdmission(session(7));
    EXPECT_EQ(phase.stage(), (QUICDirectAdmissionPhase::Stage{Stage::awaitingInteractive, session(7)}));
    const auto interactive = phase.claim();
    // The next stream is the interactive one and carries the granted session; every stream after
    // it is a session stream.
    EXPECT_EQ(interactive, (QUICDirectStreamClaim{Claim::interactive, session(7)}));
    EXPECT_EQ(phase.claim().kind, Claim::session);
    EXPECT_EQ(phase.claim().kind, Claim::session);
}

TEST(QUICDirectAdmissionPhaseTest, BreaksOfTheOrderCloseThePhase) {
    struct Case {
        const char* name;
        std::function<void(QUICDirectAdmissionPhase&)> steps;
    };
    const std::vector<Case> cases{
        {"stream after an identity answer",
         [](QUICDirectAdmissionPhase& p) {
             p.claim();
             // An answer without a session leaves no room for any further stream.
             p.completeAdmission(std::nullopt);
             p.claim();
         }},
        {"stream while admitting",
         [](QUICDirectAdmissionPhase& p) {
             p.claim();
             p.claim();
         }},
        {"zero session identifier",
         [](QUICDirectAdmissionPhase& p) {
             p.claim();
             // Completing with zeroIdentifier is refused like the other breaks.
             p.completeAdmission(olvista::QUICReliableStreamCodec::zeroIdentifier);
         }},
        {"completion before any stream",
         [](QUICDirectAdmissionPhase& p) { p.completeAdmission(session(1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QUICDirectAdmissionPhase phase;
        try {
            c.steps(phase);
            ADD_FAILURE() << "no error";
        } catch (const QUICNativeTransportError& e) {
            EXPECT_EQ(e.code, QUICNativeTransportError::Code::invalidProtocol);
        }
        // Every break leaves the phase closed, and a closed phase refuses any further claim.
        EXPECT_EQ(phase.stage().kind, Stage::closed);
        EXPECT_THROW(phase.claim(), QUICNativeTransportError);
    }
}

TEST(QUICProbeSessionLifetimeTest, EndedOnceStaysEnded) {
    auto lifetime = QUICProbeSessionLifetime::make();
    // Current until end(); after that, isCurrent stays false.
    EXPECT_TRUE(lifetime->isCurrent());
    lifetime->end();
    EXPECT_FALSE(lifetime->isCurrent());
}

// A receive that hands out prepared chunks in order.
ReceiveChunk chunks(std::vector<platform::StreamChunk> prepared) {
    auto remaining = std::make_shared<std::deque<platform::StreamChunk>>(prepared.begin(), prepared.end());
    // Once the prepared chunks run out, every further call returns an empty chunk marked complete.
    return [remaining](std::size_t) -> asio::awaitable<platform::StreamChunk> {
        if (remaining->empty()) {
            co_return platform::StreamChunk{{}, true};
        }
        auto chunk = std::move(remaining->front());
        remaining->pop_front();
        co_return chunk;
    };
}

TEST(ReadExactlyTest, AssemblesChunksAndRefusesAnEarlyEnd) {
    const std::vector<std::uint8_t> twenty(20, 1);
    const std::vector<std::uint8_t> twentyEight(28, 2);
    struct Case {
        const char* name;
        std::vector<platform::StreamChunk> chunks;
        bool succeeds;
    };
    // Only the first case succeeds. An end flag on the chunk that completes 48 bytes still fails.
    // So do ending after 20 bytes, an empty chunk followed by the helper's end, and a 49-byte
    // chunk that overshoots.
    const std::vector<Case> cases{
        {"20 then 28", {{twenty, false}, {twentyEight, false}}, true},
        {"end with the last 28", {{twenty, false}, {twentyEight, true}}, false},
        {"end after 20", {{twenty, false}, {{}, true}}, false},
        {"empty chunk", {{{}, false}}, false},
        {"too long", {{std::vector<std::uint8_t>(49, 3), false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        // Asks for exactly 48 bytes. In the passing case, 20 + 28 = 48 and byte 20 is the first of
        // the second chunk, whose value is 2.
        auto run = launch(context, readExactly(48, chunks(c.chunks)));
        settle(context);
        ASSERT_TRUE(run->done);
        if (c.succeeds) {
            ASSERT_TRUE(run->value);
            EXPECT_EQ(run->value->size(), 48u);
            EXPECT_EQ((*run->value)[20], 2);
        } else {
            // Every failing case is reported as invalidProtocol.
            EXPECT_EQ(nativeCode(run->error), QUICNativeTransportError::Code::invalidProtocol);
        }
    }
}

}  // namespace
}  // namespace kestrand
