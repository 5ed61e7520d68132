/*
 * Runs a real QUICMediaChannel inside a session built by SessionHarness over the fake interactive
 * transport. The tests check that the media connection it makes carries the session's negotiated
 * values and closes with the session. MediaSession plugs in a datagram transport whose prepare and
 * size calls only count themselves. It also wraps the channel factory so the test can reach the
 * channel it produced. makeMedia asks the session for a host media connection and returns that
 * channel's connection, which the tests compare with the session's capabilities or feed an inbound
 * stream.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-media/QUICMediaChannel.hpp"
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "tests/kestrand/quic-session/SessionTestSupport.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using olvista::QUICStreamOpener;

// A session over the fake interactive transport whose media connections are real.
struct MediaSession {
    SessionHarness harness;
    std::shared_ptr<QUICMediaChannel> channel;
    // Raised by the transport callbacks, showing whether the connection set up datagrams at all.
    int prepareCount = 0;
    int maximumQueries = 0;

    explicit MediaSession(SessionOffer offer) : harness(std::move(offer)) {
        // The send callback discards its bytes and no pulled-window sender registration is
        // offered. The prepare and size lambdas are not coroutines themselves: they pass this to
        // static coroutines as a parameter, which is copied into the coroutine frame instead of
        // living in a lambda capture that may be gone when the coroutine resumes.
        harness.configuration.mediaDatagramTransport = QUICMediaDatagramTransport{
            .prepare = [this]() -> asio::awaitable<void> { return prepare(this); },
            .maximumDatagramByteCount = [this]() -> asio::awaitable<std::int64_t> { return maximum(this); },
            .registerPulledWindowSender = nullptr,
            .send = [](std::vector<std::uint8_t>) -> asio::awaitable<void> { co_return; },
        };
        // Returns the factory's result unchanged and also keeps it as a QUICMediaChannel; channel
        // stays null if the cast fails.
        harness.configuration.makeMediaChannel = [this](QUICSessionMediaChannel::Parameters parameters) {
            auto made = QUICMediaChannel::factory()(std::move(parameters));
            channel = std::dynamic_pointer_cast<QUICMediaChannel>(made);
            return made;
        };
        // Authenticating in the constructor lets each test start from a session that has passed
        // authentication.
        harness.authenticate();
    }

    static asio::awaitable<void> prepare(MediaSession* self) {
        ++self->prepareCount;
        co_return;
    }
    static asio::awaitable<std::int64_t> maximum(MediaSession* self) {
        ++self->maximumQueries;
        co_return 1'200;
    }

    std::shared_ptr<QUICMediaConnection> makeMedia() {
        auto made = Operation::start(harness.context, [this]() -> asio::awaitable<void> {
            // For the same reason as the transport callbacks, the harness pointer is an argument
            // of an immediately invoked coroutine lambda, so it lives in the coroutine frame.
            return [](SessionHarness* h) -> asio::awaitable<void> {
                (void)co_await h->session->makeMediaConnection(QUICStreamOpener::host);
            }(&harness);
        });
        EXPECT_TRUE(made->succeeded());
        // Null when the factory was never called or its result was not a QUICMediaChannel.
        return channel ? channel->connection() : nullptr;
    }
};

// Both peers offer the same feature selection, so what gets selected depends only on this list;
// only the host lists audio codecs.
SessionOffer offerWith(std::vector<std::string> features, std::vector<olvista::SystemAudioCodec> audio) {
    SessionOffer offer;
    offer.hostFeatures = olvista::testing::closedSelection(std::move(features));
    offer.clientFeatures = offer.hostFeatures;
    offer.hostAudio = std::move(audio);
    return offer;
}

TEST(QUICMediaChannelTest, AMediaConnectionGetsItsSessionsValues) {
    struct Case {
        const char* name;
        std::vector<std::string> features;
        std::vector<olvista::SystemAudioCodec> hostAudio;
        bool videoDatagrams;
    };
    // Video datagrams are used only when quic-video-datagrams is selected. Only then is the
    // datagram transport prepared and its maximum size asked for, once each.
    const std::vector<Case> cases{
        {"video datagrams", {"quic-priority-control", "quic-video-datagrams"}, {}, true},
        {"reliable video", {"quic-priority-control"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaSession media(offerWith(c.features, c.hostAudio));
        const auto connection = media.makeMedia();
        ASSERT_TRUE(connection);
        const auto capabilities = media.harness.session->capabilities();
        ASSERT_TRUE(capabilities);
        EXPECT_EQ(connection->localRole(), QUICStreamOpener::host);
        EXPECT_EQ(connection->usesVideoDatagrams(), c.videoDatagrams);
        // Neither case turns on audio datagrams, whatever audio codecs are offered.
        EXPECT_FALSE(connection->usesAudioDatagrams());
        EXPECT_EQ(connection->hasDatagramTransport(), c.videoDatagrams);
        EXPECT_EQ(media.prepareCount, c.videoDatagrams ? 1 : 0);
        EXPECT_EQ(media.maximumQueries, c.videoDatagrams ? 1 : 0);
        EXPECT_EQ(connection->selectedFeatures(), capabilities->selectedFeatures());
        EXPECT_EQ(connection->surfaceEpochRegistry()->sessionIdentifier(), quictest::sessionIdentifier());
        EXPECT_EQ(connection->surfaceEpochRegistry()->generation(), connection->generation());
        const auto& limits = connection->pulledWindowDatagramLimits();
        // These pulled-window limits are the same in both cases, independent of the selected
        // features.
        EXPECT_EQ(limits.maximumFrameByteCount(), 67'108'864);
        EXPECT_EQ(limits.maximumRetainedByteCount(), 91'748'704);
        EXPECT_EQ(limits.maximumActiveFrameCount(), 8);
        EXPECT_EQ(limits.maximumFragmentsPerFrame(), 65'535);
        EXPECT_EQ(limits.maximumRetainedFragmentCount(), 131'070);
        EXPECT_EQ(limits.sequenceWindowSize(), 256);
        EXPECT_EQ(limits.frameLifetimeNanoseconds(), 150'000'000u);
        EXPECT_EQ(connection->videoSender().surfaceIdentifier(), olvista::QUICMediaSurface::display);
        EXPECT_EQ(connection->videoSender().selectedCodec(), capabilities->selectedVideoCodec());
        EXPECT_EQ(connection->audioSender().has_value(), capabilities->selectedAudioCodec().has_value());

        // Teardown closes the media connection.
        media.harness.session->terminate(QUICInteractiveConnectionError(Code::cancelled));
        settle(media.harness.context);
        EXPECT_TRUE(connection->didClose());
    }
}

TEST(QUICMediaChannelTest, AnInboundMediaStreamAtTheHostEndsTheSession) {
    MediaSession media(offerWith({"quic-priority-control", "quic-video-datagrams"}, {}));
    ASSERT_TRUE(media.makeMedia());
    auto stream = FakeStream::make("video");
    // A video stream header carrying this session's identifier, delivered to a host connection
    // that has installed no handlers for inbound media.
    const olvista::QUICStreamHeader header(olvista::QUICStreamKind::video, QUICStreamOpener::host,
                                           quictest::sessionIdentifier(), 5,
                                           olvista::QUICReliableStreamCodec::zeroIdentifier);
    auto accepted = Operation::start(media.harness.context, [&]() -> asio::awaitable<void> {
        return media.harness.session->acceptMediaStream(header, stream->stream());
    });
    settle(media.harness.context);
    ASSERT_TRUE(accepted->done);
    // Maps the accept's failure to a media error code, or nullopt if it failed with any other
    // type.
    const auto code = [&]() -> std::optional<QUICMediaConnectionError::Code> {
        try {
            std::rethrow_exception(accepted->error);
        } catch (const QUICMediaConnectionError& error) {
            return error.code;
        } catch (...) {
            return std::nullopt;
        }
    }();
    EXPECT_EQ(code, QUICMediaConnectionError::Code::handlersNotInstalled);
    // The refused stream is cancelled, the session's run ends and the media connection is closed.
    EXPECT_GE(stream->cancelCount, 1);
    EXPECT_TRUE(media.harness.runEnded);
    EXPECT_TRUE(media.channel->connection()->didClose());
}

}  // namespace
}  // namespace kestrand
