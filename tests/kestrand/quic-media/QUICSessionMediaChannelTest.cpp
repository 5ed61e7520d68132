/*
 * Tests QUICSessionMediaChannel, which builds at most one media connection for a session out of a
 * QUICSessionMediaHooks bundle. The fixture fills every hook with a lambda that either accepts at
 * once or records the call into a fixture field: terminations, tracked callbacks, the shared
 * identity registry. Tests may change the capabilities and the two transport switches before
 * calling hooks(). Each test then runs the channel's coroutines on one io_context through run,
 * which settles the context before returning, so results and recorded side effects can be checked
 * at once.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-media/QUICSessionMediaChannel.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "tests/kestrand/quic-media/MediaConnectionFixture.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using SessionCode = QUICInteractiveConnectionError::Code;
using olvista::QUICStreamOpener;

// The media channel over a stand-in session that records what the channel asks of it.
struct SessionMediaChannel : ::testing::Test {
    // Generation given to the authenticated registry; the created connection and its surface epoch
    // registry must report it back.
    static constexpr std::uint64_t generation = 9;

    asio::io_context context;
    fakes::ManualClock manual;
    // Session identifier with every byte set to 0x44, so the registry's sessionIdentifier() can be
    // compared against it.
    olvista::UUID session = [] {
        olvista::UUID uuid;
        uuid.bytes.fill(0x44);
        return uuid;
    }();
    FakeDatagramService datagrams;
    // Negotiates only "quic-video-datagrams" with HEVC and no audio codec. The capabilities hook
    // reads this field through this at call time, so reassigning it changes what a channel sees
    // even after hooks() has run.
    std::optional<QUICMediaSessionCapabilities> capabilities = QUICMediaSessionCapabilities{
        {"quic-video-datagrams"}, olvista::control_message::VideoCodec::hevc, std::nullopt};
    // Unlike capabilities, both switches are read inside hooks() itself, so they must be set
    // before a channel is built.
    bool hasDatagramTransport = true;
    bool failsMaximumQuery = false;
    // Each error passed to the terminate hook, in call order; an empty vector means the session
    // was never ended.
    std::vector<std::exception_ptr> terminations;
    int trackedCallbacks = 0;
    // Built on the first identityRegistry call and handed back on every later one, so all callers
    // share one registry.
    std::shared_ptr<QUICChannelIdentityRegistry> identities;

    QUICSessionMediaHooks hooks() {
        QUICSessionMediaHooks h;
        h.executor = context.get_executor();
        h.clock = manual.clock();
        h.isCurrent = [] { return true; };
        h.ensureAuthorized = []() -> asio::awaitable<void> { co_return; };
        h.capabilities = [this] { return capabilities; };
        h.hasInteractiveConnection = [] { return true; };
        // The opener role is ignored; each call returns a registry authenticated for session and
        // generation.
        h.makeMediaRegistry =
            [this](QUICStreamOpener) -> asio::awaitable<olvista::QUICReliableChannelRegistry> {
            co_return authenticatedMediaRegistry(session, generation);
        };
        h.identityRegistry = [this](const olvista::QUICReliableChannelRegistry& registry,
                                    QUICStreamOpener role) {
            if (!identities) {
                identities = std::make_shared<QUICChannelIdentityRegistry>(
                    registry.sessionIdentifier(), registry.generation(), role, [] { return true; });
            }
            return identities;
        };
        // Records the error and returns it wrapped by QUICInteractiveConnectionError::from, so the
        // result carries a session-level code that sessionCode can read.
        h.terminate = [this](std::exception_ptr error) -> asio::awaitable<std::exception_ptr> {
            terminations.push_back(error);
            co_return std::make_exception_ptr(QUICInteractiveConnectionError::from(error));
        };
        // Counts the call, then awaits the callback inline, so tracked work finishes inside the
        // same settle.
        h.runTracked = [this](std::function<asio::awaitable<void>()> callback) -> asio::awaitable<void> {
            ++trackedCallbacks;
            auto running = callback();
            co_await std::move(running);
        };
        h.sendControl = [](olvista::QUICControlMessage) -> asio::awaitable<void> { co_return; };
        h.mediaDidFail = [](std::exception_ptr) -> asio::awaitable<void> { co_return; };
        h.openMediaStream = [](olvista::QUICStreamHeader) -> asio::awaitable<QUICTransferStream> {
            co_return recordingStream(std::make_shared<RecordedStream>());
        };
        // Without a transport, mediaDatagramTransport stays unset on the hooks.
        if (hasDatagramTransport) {
            auto transport = datagrams.transport();
            if (failsMaximumQuery) {
                // The trailing co_return is what makes this lambda a coroutine; the throw always
                // leaves before it.
                transport.maximumDatagramByteCount = []() -> asio::awaitable<std::int64_t> {
                    throw QUICNativeTransportError(QUICNativeTransportError::Code::datagramUnavailable);
                    co_return 0;
                };
            }
            h.mediaDatagramTransport = transport;
        }
        return h;
    }

    template <class T>
    std::shared_ptr<Launched<T>> run(asio::awaitable<T> operation) {
        auto launched = launch(context, std::move(operation));
        settle(context);
        return launched;
    }

    std::optional<SessionCode> sessionCode(const std::exception_ptr& error) {
        return codeOf<QUICInteractiveConnectionError>(error);
    }
};

// Checks that the first creation copies generation, role, features and codec from the session, and
// that a host creation prepares the datagram service and queries its maximum size once each. A
// second creation is refused with invalidConfiguration and leaves the first connection installed,
// and close() closes it.
TEST_F(SessionMediaChannel, CreatesOneMediaConnectionWithTheSessionsValues) {
    QUICSessionMediaChannel channel(hooks());
    auto made = run(channel.makeMediaConnection(QUICStreamOpener::host));
    ASSERT_TRUE(made->done && !made->error);
    const auto& media = *made->value;
    ASSERT_TRUE(media);
    EXPECT_EQ(media->generation(), generation);
    EXPECT_EQ(media->localRole(), QUICStreamOpener::host);
    EXPECT_TRUE(media->usesVideoDatagrams());
    EXPECT_FALSE(media->usesAudioDatagrams());
    EXPECT_TRUE(media->hasDatagramTransport());
    EXPECT_EQ(media->selectedFeatures(), capabilities->selectedFeatures);
    EXPECT_EQ(media->surfaceEpochRegistry()->sessionIdentifier(), session);
    EXPECT_EQ(media->surfaceEpochRegistry()->generation(), generation);
    // Pins the exact pulled-window datagram limits a host connection receives.
    const auto& limits = media->pulledWindowDatagramLimits();
    EXPECT_EQ(limits.maximumFrameByteCount(), 67'108'864);
    EXPECT_EQ(limits.maximumRetainedByteCount(), 91'748'704);
    EXPECT_EQ(limits.maximumActiveFrameCount(), 8);
    EXPECT_EQ(limits.maximumFragmentsPerFrame(), 65'535);
    EXPECT_EQ(limits.maximumRetainedFragmentCount(), 131'070);
    EXPECT_EQ(limits.sequenceWindowSize(), 256);
    EXPECT_EQ(limits.frameLifetimeNanoseconds(), 150'000'000u);
    EXPECT_EQ(media->videoSender().surfaceIdentifier(), olvista::QUICMediaSurface::display);
    EXPECT_EQ(media->videoSender().selectedCodec(), olvista::control_message::VideoCodec::hevc);
    EXPECT_FALSE(media->audioSender());
    EXPECT_EQ(datagrams.prepareCount, 1);
    EXPECT_EQ(datagrams.maximumQueries, 1);

    // A second creation is refused even though the first one succeeded.
    EXPECT_EQ(sessionCode(run(channel.makeMediaConnection(QUICStreamOpener::host))->error),
              SessionCode::invalidConfiguration);
    EXPECT_EQ(channel.mediaConnection(), media);
    run(channel.close());
    EXPECT_TRUE(media->didClose());
}

// Negotiates no features but an audio codec. An audio sender then exists, and the datagram service
// is never prepared, even though the hooks provide a transport.
TEST_F(SessionMediaChannel, AnAudioCodecGivesAnAudioBarrier) {
    capabilities = QUICMediaSessionCapabilities{
        {}, olvista::control_message::VideoCodec::h264, olvista::SystemAudioCodec::linearPCMInt16};
    QUICSessionMediaChannel channel(hooks());
    auto made = run(channel.makeMediaConnection(QUICStreamOpener::host));
    ASSERT_TRUE(made->value && *made->value);
    EXPECT_TRUE((*made->value)->audioSender());
    EXPECT_FALSE((*made->value)->hasDatagramTransport());
    EXPECT_EQ(datagrams.prepareCount, 0);
    run(channel.close());
}

TEST_F(SessionMediaChannel, RefusalsBeforeCreation) {
    {
        // Without capabilities the session is treated as not authenticated, and this refusal does
        // not end the session.
        capabilities.reset();
        QUICSessionMediaChannel channel(hooks());
        EXPECT_EQ(sessionCode(run(channel.makeMediaConnection(QUICStreamOpener::host))->error),
                  SessionCode::notAuthenticated);
        EXPECT_TRUE(terminations.empty());
    }
    {
        capabilities = QUICMediaSessionCapabilities{
            {"quic-video-datagrams"}, olvista::control_message::VideoCodec::hevc, std::nullopt};
        hasDatagramTransport = false;
        QUICSessionMediaChannel channel(hooks());
        EXPECT_EQ(sessionCode(run(channel.makeMediaConnection(QUICStreamOpener::host))->error),
                  SessionCode::invalidConfiguration);
        EXPECT_EQ(terminations.size(), 1u);  // negotiated datagrams without a transport end the session
    }
    {
        terminations.clear();
        hasDatagramTransport = true;
        auto h = hooks();
        // With no openMediaStream hook, creation completes without error but yields an empty
        // connection.
        h.openMediaStream = nullptr;
        QUICSessionMediaChannel channel(h);
        auto made = run(channel.makeMediaConnection(QUICStreamOpener::host));
        EXPECT_FALSE(made->error);
        EXPECT_FALSE(*made->value);
    }
    {
        // "pulled-windows" without "quic-video-datagrams" fails with a media-level code rather
        // than a session one. The channel is not left in the creating state and the session is not
        // ended.
        capabilities = QUICMediaSessionCapabilities{
            {"pulled-windows"}, olvista::control_message::VideoCodec::hevc, std::nullopt};
        QUICSessionMediaChannel channel(hooks());
        auto made = run(channel.makeMediaConnection(QUICStreamOpener::host));
        EXPECT_EQ(mediaCode(made->error), QUICMediaConnectionError::Code::invalidConfiguration);
        EXPECT_FALSE(channel.isCreatingMediaConnection());
        EXPECT_TRUE(terminations.empty());
    }
}

// A client-role creation never asks for the maximum datagram size; only the host does.
TEST_F(SessionMediaChannel, TheDatagramSizeIsAskedOnlyByTheHostAndItsFailureEndsTheSession) {
    {
        QUICSessionMediaChannel channel(hooks());
        auto made = run(channel.makeMediaConnection(QUICStreamOpener::client));
        EXPECT_EQ(datagrams.maximumQueries, 0);
        run(channel.close());
    }
    // Here the maximum-size query throws datagramUnavailable. Creation then fails as
    // invalidConfiguration, the session is ended once, and the channel keeps no connection and no
    // creation in progress.
    failsMaximumQuery = true;
    QUICSessionMediaChannel channel(hooks());
    auto made = run(channel.makeMediaConnection(QUICStreamOpener::host));
    EXPECT_EQ(sessionCode(made->error), SessionCode::invalidConfiguration);
    EXPECT_EQ(terminations.size(), 1u);
    EXPECT_FALSE(channel.isCreatingMediaConnection());
    EXPECT_FALSE(channel.mediaConnection());
}

// Checks that a video stream arriving at the host is refused with handlersNotInstalled. The
// refusal ends the session once and runs one tracked callback, and the offered stream ends up both
// cancelled and finished.
TEST_F(SessionMediaChannel, AnInboundMediaStreamAtTheHostEndsTheSession) {
    QUICSessionMediaChannel channel(hooks());
    auto made = run(channel.makeMediaConnection(QUICStreamOpener::host));
    auto media = *made->value;
    auto record = std::make_shared<RecordedStream>();
    const olvista::QUICStreamHeader header(olvista::QUICStreamKind::video, QUICStreamOpener::host, session, 5,
                                           olvista::QUICReliableStreamCodec::zeroIdentifier);
    // Without started handlers, and with them: refused either way.
    auto accepted = run(channel.acceptMediaStream(header, recordingStream(record)));
    EXPECT_EQ(mediaCode(accepted->error), QUICMediaConnectionError::Code::handlersNotInstalled);
    EXPECT_EQ(terminations.size(), 1u);
    EXPECT_EQ(trackedCallbacks, 1);
    EXPECT_TRUE(record->cancelled && record->finished);
    run(channel.close());
}

}  // namespace
}  // namespace kestrand
