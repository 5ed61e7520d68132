/*
 * Exercises the pulled-window surfaces of a media connection built by MediaConnectionFixture. A
 * surface is created the first time pulledWindowSurface is asked for an identifier, returned again
 * on later lookups, capped at 64, and released when the connection closes. The fixture turns on
 * pulled windows and datagram registration before each test. surfaceHandlers supplies callbacks
 * that record configurations, frames and failures by surface identifier, so tests can check what
 * reached the application. Handlers must be installed before any surface can be made, and control
 * messages reach a surface through media->receive.
 */
#include <gtest/gtest.h>

#include "olvista/quic-media/QUICVideoConfigurationBarrierError.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "tests/kestrand/quic-media/MediaConnectionFixture.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using Code = QUICMediaConnectionError::Code;
using olvista::QUICControlMessage;

// Callback arguments in arrival order, paired with their surface identifier; tests read them after
// run or settle has let the handler coroutines finish.
struct PulledWindows : MediaConnectionFixture {
    std::vector<std::pair<std::uint32_t, olvista::control_message::StreamConfig>> surfaceConfigurations;
    std::vector<std::pair<std::uint32_t, olvista::VideoFramePayload>> surfaceFrames;
    std::vector<std::uint32_t> surfaceFailures;

    // Runs before each test calls makeMedia, so these flags shape every connection the tests
    // build.
    void SetUp() override {
        pulledWindows = true;
        datagrams.offersRegistration = true;
    }

    // Builds a fresh handler set bound to this fixture. The ready and feedback callbacks complete
    // at once and record nothing, so only configurations, frames and failures can be observed.
    PulledWindowMediaHandlers surfaceHandlers() {
        PulledWindowMediaHandlers handlers;
        handlers.onVideoConfiguration =
            [this](std::uint32_t surface,
                   olvista::control_message::StreamConfig config) -> asio::awaitable<void> {
            surfaceConfigurations.emplace_back(surface, std::move(config));
            co_return;
        };
        handlers.onVideo = [this](std::uint32_t surface,
                                  olvista::VideoFramePayload frame) -> asio::awaitable<void> {
            surfaceFrames.emplace_back(surface, std::move(frame));
            co_return;
        };
        handlers.onVideoReady = [](std::uint32_t) -> asio::awaitable<void> { co_return; };
        handlers.onFeedback = [](std::uint32_t, QUICVideoDatagramFeedbackEvent) -> asio::awaitable<void> {
            co_return;
        };
        handlers.onSurfaceFailure = [this](std::uint32_t surface,
                                           std::exception_ptr) -> asio::awaitable<void> {
            surfaceFailures.push_back(surface);
            co_return;
        };
        return handlers;
    }

    // Turns a throwing lookup into a value so a test can compare error codes; a successful lookup
    // yields a null pointer and discards the surface.
    std::exception_ptr surfaceError(std::uint32_t identifier) {
        try {
            media->pulledWindowSurface(identifier);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
};

TEST_F(PulledWindows, ThisHostInstallsNoHandlersSoNoSurfaceIsMade) {
    makeMedia(true);
    // With no handlers installed, an ordinary identifier fails with handlersNotInstalled, while
    // the display surface's identifier is refused by the datagram layer as invalidSurface.
    EXPECT_EQ(mediaCode(surfaceError(5)), Code::handlersNotInstalled);
    EXPECT_EQ(errorCode<olvista::QUICDatagramError>(surfaceError(olvista::QUICMediaSurface::display)),
              olvista::QUICDatagramError::Code::invalidSurface);
    EXPECT_EQ(media->pulledWindowSurfaceCount(), 0u);
    EXPECT_EQ(*datagrams.registeredSenders, 0);
}

TEST_F(PulledWindows, SurfacesAreMadeOnDemandUpTo64InBothRolesAndReleaseTheirAdmission) {
    for (const auto localRole : {olvista::QUICStreamOpener::host, olvista::QUICStreamOpener::client}) {
        // The fake's registered-sender counter is shared by both loop passes, so it is zeroed
        // before each role's connection is made.
        role = localRole;
        *datagrams.registeredSenders = 0;
        makeMedia(true);
        media->installPulledWindowHandlers(surfaceHandlers());
        const bool isHost = localRole == olvista::QUICStreamOpener::host;

        auto first = media->pulledWindowSurface(1);
        ASSERT_TRUE(first);
        EXPECT_EQ(media->pulledWindowSurface(1), first);  // looked up, not made again
        // A host surface sends and a client surface receives, so exactly one of the two is
        // present.
        EXPECT_EQ(first->sender().has_value(), isHost);
        EXPECT_EQ(first->receiver().has_value(), !isHost);
        EXPECT_TRUE(first->surfaceLease());
        // Fills identifiers 2 through 64, which together with the first make 64 surfaces.
        for (std::uint32_t identifier = 2; identifier <= 64; ++identifier) {
            media->pulledWindowSurface(identifier);
        }
        // Only host surfaces register a datagram sender with the transport, one per surface.
        EXPECT_EQ(*datagrams.registeredSenders, isHost ? 64 : 0);
        // The 65th surface is refused in either role; an existing one is still returned.
        EXPECT_EQ(mediaCode(surfaceError(65)), Code::invalidConfiguration);
        EXPECT_EQ(media->pulledWindowSurface(64)->surfaceIdentifier(), 64u);
        EXPECT_EQ(media->pulledWindowSurfaceCount(), 64u);

        // Closing the connection closes each surface it made and empties its table, so the next
        // pass starts from zero.
        run(media->close());
        EXPECT_TRUE(first->didClose());
        EXPECT_EQ(media->pulledWindowSurfaceCount(), 0u);
        EXPECT_EQ(*datagrams.registeredSenders, 0);  // every admission released at close
    }
}

TEST_F(PulledWindows, TheClientAppliesASurfaceConfigurationOnItsOwnLane) {
    role = olvista::QUICStreamOpener::client;
    makeMedia(true);
    media->installPulledWindowHandlers(surfaceHandlers());
    auto config = streamConfig();
    config.codec = olvista::control_message::VideoCodec::hevcWithAlpha;
    config.formatDescriptionData = std::vector<std::uint8_t>{1, 2, 3};
    // The configuration names surface 7 and epoch 1, and both the acknowledgment and the surface's
    // datagram state must echo them.
    auto announced = olvista::QUICVideoConfiguration(7, 1, config);
    // The client applies the configuration and answers true. It calls onVideoConfiguration once
    // and queues an acknowledgment as its latest control message.
    auto received = run(media->receive(QUICControlMessage{announced}));
    ASSERT_FALSE(received->error);
    EXPECT_TRUE(received->value.value());
    ASSERT_EQ(surfaceConfigurations.size(), 1u);
    EXPECT_EQ(surfaceConfigurations[0].first, 7u);
    ASSERT_FALSE(controls.empty());
    const auto* ack =
        std::get_if<QUICControlMessage::VideoConfigurationAcknowledgment>(&controls.back().value);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->surfaceIdentifier, 7u);
    EXPECT_EQ(ack->epoch, 1u);
    auto surface = media->pulledWindowSurface(7);
    ASSERT_TRUE(surface->datagrams());
    EXPECT_EQ(surface->datagrams()->configurationEpoch(), 1u);
    // A freshly applied configuration leaves the surface waiting for a keyframe.
    EXPECT_TRUE(surface->needsKeyframe());
    EXPECT_TRUE(surfaceFailures.empty());
}

TEST_F(PulledWindows, AHostSurfaceTakesOnlyWhatItsBarrierAwaitsAndDropsFeedbackOnceClosed) {
    makeMedia(true);
    media->installPulledWindowHandlers(surfaceHandlers());
    auto surface = media->pulledWindowSurface(3);
    // Nothing was proposed on this surface, so an acknowledgment is the barrier's error and the
    // session's control path ends.
    auto ack = acknowledge(1, 3);
    EXPECT_TRUE(errorCode<olvista::QUICVideoConfigurationBarrierError>(ack->error));
    EXPECT_TRUE(surface->sender());
    // The failed acknowledgment leaves the host surface's sender idle rather than advancing it.
    EXPECT_EQ(surface->sender()->state(), olvista::QUICVideoConfigurationSender::State::idle);
    // A client-only body at the host surface.
    auto config = streamConfig();
    config.codec = olvista::control_message::VideoCodec::hevcWithAlpha;
    config.formatDescriptionData = std::vector<std::uint8_t>{1};
    // The host surface refuses this configuration as unexpectedControl instead of applying it.
    EXPECT_EQ(
        mediaCode(
            run(media->receive(QUICControlMessage{olvista::QUICVideoConfiguration(3, 1, config)}))->error),
        Code::unexpectedControl);

    // Once the surface is closed, a frame receipt for it completes without error instead of
    // failing. The surface also gives back its datagram admission, so the fake counts no
    // registered senders.
    run(surface->close());
    auto receipt = run(surface->receiveReceipt(olvista::QUICVideoFrameReceipt(3, 1, 0)));
    EXPECT_TRUE(receipt->done && !receipt->error);
    EXPECT_FALSE(surface->holdsDatagramAdmission());
    EXPECT_EQ(*datagrams.registeredSenders, 0);
}

TEST_F(PulledWindows, BodiesForUnknownSurfacesAreRefusedAtTheHost) {
    makeMedia(true);
    media->installPulledWindowHandlers(surfaceHandlers());
    // Surface 9 was never made at the host, so the acknowledgment fails in the datagram layer with
    // wrongSurface rather than reaching any surface's barrier.
    auto ack = acknowledge(1, 9);
    EXPECT_EQ(errorCode<olvista::QUICDatagramError>(ack->error),
              olvista::QUICDatagramError::Code::wrongSurface);
}

}  // namespace
}  // namespace kestrand
