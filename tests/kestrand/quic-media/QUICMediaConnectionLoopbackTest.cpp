/*
 * Runs a host-role QUICMediaConnection over a real native QUIC connection, reached by a raw
 * platform QUIC client through an in-process UDP relay, and checks what arrives at each end. SetUp
 * admits the client, opens its interactive stream and builds the media connection. It also starts
 * a reader task that appends every datagram the client receives to clientDatagrams, which the
 * tests reassemble or replay. Control from the host is captured in toClient and handed over in
 * process. Messages from the client go as records on its own priority stream, and
 * readClientControl decodes them into media->receive. A derived fixture adds a client-role media
 * connection that is fed the captured datagrams by hand.
 */
#include <gtest/gtest.h>

#include <set>

#include "kestrand/quic-media/NativeMediaDatagramTransport.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICMediaReassembler.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "tests/kestrand/quic-media/MediaConnectionFixture.hpp"
#include "tests/kestrand/quic-transport/LoopbackHost.hpp"
#include "tests/olvista/quic-session/QUICControlCodecTestSupport.hpp"
#include "tests/support/UdpRelay.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using namespace std::chrono_literals;
using platform::testing::runUntil;
using Event = QUICVideoDatagramFeedbackEvent;
using Reason = QUICVideoDatagramRecoveryReason;
using olvista::QUICControlMessage;
using olvista::QUICStreamHeader;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

// A host media connection over a real native QUIC connection, reached by a raw test client
// through an in-process UDP relay. Control messages from the host reach the client in process
// (the session's interactive path is not part of this); the client's receipts and keyframe
// requests travel on its own priority stream, and the host side of that stream hands them to the
// media connection.
struct MediaLoopback : ::testing::Test {
    // Passed to every registry, surface epoch registry, sender and receiver on both sides, so host
    // and client media connections agree on it.
    static constexpr std::uint64_t generation = 11;

    // All asynchronous work runs on this one context and advances only while runUntil, settle or
    // advanceSettled drive it.
    asio::io_context context;
    // Held in an optional so TearDown can destroy the host explicitly, after the media connection
    // and the native connection it owns are released.
    std::optional<LoopbackHost> host;
    std::shared_ptr<testsupport::UdpRelay> relay;
    std::shared_ptr<platform::QuicConnection> client;
    std::shared_ptr<QUICNativeConnection> connection;
    // Media time moves only when advanceMedia is called, which makes expiry and stall checks
    // deterministic regardless of wall-clock speed.
    fakes::ManualClock mediaClock{1'000'000'000};
    // Shared with the native datagram transport; the inbound-datagram test waits on its discarded
    // counter.
    std::shared_ptr<QUICInboundDatagramCount> inbound = std::make_shared<QUICInboundDatagramCount>();
    std::shared_ptr<QUICMediaConnection> media;
    // Filled by keepingControls with every control message the host media connection sends, in
    // order; tests read back() for the latest one.
    std::vector<QUICControlMessage> toClient;
    std::vector<Event> feedback;
    // onFailure reports from the host media connection; each test expects this to stay empty.
    std::vector<std::exception_ptr> failures;
    // Counts onVideoReady calls, so a test can tell whether a recovery actually signalled the
    // sender or was held.
    int videoReady = 0;
    // Exceptions thrown by media->receive inside readClientControl, kept here so one rejected
    // message does not end the reader loop.
    std::vector<std::exception_ptr> controlErrors;

    // Built with the same feature list as selectedFeatures, and used both to encode on the client
    // side and to decode on the host side.
    olvista::QUICControlCodec codec =
        olvista::testing::controlCodec({"quic-video-datagrams", "quic-priority-control"});
    // Append-only; reassemble rescans it from the start and the client fixture walks it with its
    // fed index.
    std::vector<std::vector<std::uint8_t>> clientDatagrams;
    // Created lazily by the first clientSends, together with clientEncoder.
    std::shared_ptr<platform::QuicStream> clientPriority;
    std::optional<olvista::QUICReliableRecordEncoder> clientEncoder;
    platform::Task<void> clientReader;

    // Order matters: the host must listen before the relay can target its port, and the client
    // connects to the relay's port rather than the host's, pinning the host certificate's SHA-256.
    void SetUp() override {
        host.emplace(context);
        host->listen();
        ASSERT_TRUE(host->port);
        relay = testsupport::UdpRelay::make(
            context, asio::ip::udp::endpoint(asio::ip::make_address("::1"), *host->port));
        platform::ClientParameters parameters;
        parameters.quic = platform::testing::testOptions();
        parameters.verifyPeer = platform::pinCertificateSha256(host->certificate.sha256);
        client = platform::QuicConnection::connect(
            context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), relay->port()),
            std::move(parameters));
        client->start();
        // Admits the client with an admission record and reads the reply to its end, then opens
        // the interactive stream for the granted session, which the host needs before it reports
        // interactiveRunning.
        auto session =
            launch(context,
                   [](std::shared_ptr<platform::QuicConnection> client,
                      olvista::UUID granted) -> asio::awaitable<void> {
                       co_await client->ready();
                       auto record = admissionRecord(uuidOf(3), std::vector<std::uint8_t>{9});
                       auto admission = co_await openAndSend(client, true, std::move(record), false);
                       co_await platform::testing::readAll(admission);
                       const QUICStreamHeader header(QUICStreamKind::interactive, QUICStreamOpener::client,
                                                     granted, 0, olvista::UUID{});
                       co_await openAndSend(client, true, streamHeaderBytes(header), false);
                   }(client, host->grantedSession));
        // Both conditions are required: the coroutine finishing only means the client has sent its
        // bytes, while interactiveRunning shows the host accepted them.
        ASSERT_TRUE(runUntil(context, [&] { return session->done && host->interactiveRunning; }));
        ASSERT_FALSE(session->error);
        // The host's first accepted connection; at throws if none was recorded.
        connection = host->connections.at(0);
        // Routes each incoming priority stream to readClientControl. It is installed before
        // makeMedia, but the stream only appears on the first clientSends.
        connection->setPriorityHandler(QUICStreamOpener::host,
                                       [this](QUICStreamHeader, QUICTransferStream stream) {
                                           return readClientControl(std::move(stream));
                                       });
        makeMedia();
        // Loops forever on receive; it ends only when TearDown cancels it.
        clientReader = platform::Task<void>::start(
            context,
            [](MediaLoopback* self,
               std::shared_ptr<platform::QuicConnection> client) -> asio::awaitable<void> {
                for (;;) {
                    auto bytes = co_await client->datagrams().receive();
                    self->clientDatagrams.push_back(std::move(bytes));
                }
            }(this, client));
    }

    // The transport must finish prepare before it goes into the configuration. Audio datagrams are
    // off and audioSender is empty, so only video is exercised.
    void makeMedia() {
        auto registry = authenticatedMediaRegistry(host->grantedSession, generation);
        auto identities = std::make_shared<QUICChannelIdentityRegistry>(
            host->grantedSession, generation, QUICStreamOpener::host, [] { return true; });
        auto transport = makeNativeMediaDatagramTransport(connection, inbound);
        auto prepared = launch(context, transport.prepare());
        ASSERT_TRUE(runUntil(context, [&] { return prepared->done; }));
        ASSERT_FALSE(prepared->error);
        // openStream captures a weak pointer, so the configuration does not keep the native
        // connection alive past TearDown's reset.
        std::weak_ptr<QUICNativeConnection> weak = connection;
        QUICMediaConnection::Configuration configuration{
            .generation = generation,
            .localRole = QUICStreamOpener::host,
            .isCurrent = [] { return true; },
            .sendControl = keepingControls(toClient),
            .onFailure = keepingFailures(failures),
            .openStream = [weak](QUICStreamHeader header) -> asio::awaitable<QUICTransferStream> {
                auto native = weak.lock();
                co_return co_await native->openMediaStream(header);
            },
            .channelIdentities = identities,
            .datagramTransport = transport,
            .clock = mediaClock.clock(),
            .usesVideoDatagrams = true,
            .usesAudioDatagrams = false,
            .selectedFeatures = {"quic-video-datagrams", "quic-priority-control"},
            .surfaceEpochRegistry =
                olvista::QUICVideoSurfaceEpochRegistry::make(host->grantedSession, generation),
            .registry = registry,
            .videoSender = displayVideoSender(generation),
            .videoReceiver = displayVideoReceiver(generation),
            .audioSender = std::nullopt,
            .configurationCallerWait = QUICMediaConnection::defaultConfigurationCallerWait,
        };
        media = QUICMediaConnection::make(context.get_executor(), std::move(configuration));
        // Starts from refusingMediaHandlers and overrides only the four handlers this fixture
        // needs to observe or tolerate.
        auto handlers = refusingMediaHandlers();
        handlers.onAudioPlaybackReset = []() -> asio::awaitable<void> { co_return; };
        handlers.onVideoReady = [this]() -> asio::awaitable<void> {
            ++videoReady;
            co_return;
        };
        handlers.onVideoFeedback = [this](Event event) -> asio::awaitable<void> {
            feedback.push_back(event);
            co_return;
        };
        handlers.onInboundDatagram = []() -> asio::awaitable<void> { co_return; };
        auto started = launch(context, media->start(std::move(handlers)));
        // settle lets start run to completion on the context, and the assertion then requires it
        // to have finished without error.
        settle(context);
        ASSERT_TRUE(started->done && !started->error);
    }

    // The host's stand-in for its priority lane: control records in, media bodies to the media
    // connection.
    asio::awaitable<void> readClientControl(QUICTransferStream stream) {
        // Accumulates stream bytes across chunks, because a record may be split over several
        // receives or several records may arrive in one.
        std::vector<std::uint8_t> buffer;
        for (;;) {
            auto chunk = co_await stream.receive(65'536);
            // An empty chunk means the stream has ended, so the handler returns.
            if (!chunk) {
                co_return;
            }
            buffer.insert(buffer.end(), chunk->begin(), chunk->end());
            // Extracts as many whole records as the buffer holds. For example, with a header of H
            // bytes and a payload count of 30, it waits until H + 30 bytes are present; a buffer
            // of H + 10 bytes breaks out to read more.
            for (;;) {
                const auto headerSize = olvista::QUICReliableStreamCodec::recordHeaderByteCount;
                if (buffer.size() < headerSize) {
                    break;
                }
                const auto header = olvista::QUICReliableStreamCodec::decodeRecordHeader(
                    std::span<const std::uint8_t>(buffer.data(), headerSize));
                const auto total = headerSize + static_cast<std::size_t>(header.payloadByteCount());
                if (buffer.size() < total) {
                    break;
                }
                auto message = codec.decode(
                    std::span<const std::uint8_t>(buffer.data() + headerSize, total - headerSize),
                    QUICStreamOpener::client);
                // The record is removed before receive runs, so a throwing receive cannot leave it
                // in the buffer to be decoded again.
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
                // receive is awaited inside the try, so errors raised while it runs are caught as
                // well as those raised when it is called.
                try {
                    auto receiving = media->receive(std::move(message));
                    co_await std::move(receiving);
                } catch (...) {
                    controlErrors.push_back(std::current_exception());
                }
            }
        }
    }

    // The client's priority stream: its header once, then one control record per message.
    void clientSends(const QUICControlMessage& message) {
        // On the first call the stream header is prepended to the first record, so both go out in
        // a single send.
        std::vector<std::uint8_t> bytes;
        if (!clientPriority) {
            const QUICStreamHeader header(QUICStreamKind::priority, QUICStreamOpener::client,
                                          host->grantedSession, 1, olvista::UUID{});
            clientEncoder.emplace(header, QUICStreamOpener::client);
            // The encoder must be authorized before encode is called, because this raw client has
            // no session state of its own to do that.
            clientEncoder->authorizeAfterAuthentication();
            bytes = streamHeaderBytes(header);
            auto opened = launch(context, client->openStream(false));
            ASSERT_TRUE(runUntil(context, [&] { return opened->done; }));
            clientPriority = *opened->value;
        }
        const auto body = codec.encode(message, QUICStreamOpener::client);
        const auto record = clientEncoder->encode(olvista::QUICReliableRecordKind::control, body, 0);
        bytes.insert(bytes.end(), record.begin(), record.end());
        // Every send is waited to completion before returning, so repeated calls put records on
        // the stream in call order.
        auto sent = launch(context, clientPriority->send(std::move(bytes), false));
        ASSERT_TRUE(runUntil(context, [&] { return sent->done; }));
        ASSERT_FALSE(sent->error);
    }

    template <class T>
    std::shared_ptr<Launched<T>> runToEnd(asio::awaitable<T> operation) {
        auto launched = launch(context, std::move(operation));
        runUntil(context, [&] { return launched->done; });
        return launched;
    }

    std::uint64_t configureAndAcknowledge() {
        // configureVideo is left running, because it completes only once the acknowledgment below
        // is received.
        auto call = launch(context, media->configureVideo(streamConfig(), std::nullopt));
        EXPECT_TRUE(runUntil(context, [&] { return !toClient.empty(); }));
        const auto& proposal = std::get<olvista::QUICVideoConfiguration>(toClient.back().value);
        // A video frame is refused while the proposal is still unacknowledged; this send returns
        // false.
        EXPECT_FALSE(runToEnd(media->sendVideo(videoFrame(true), std::nullopt))->value.value());
        // The acknowledgment is delivered to the host in process, carrying the proposal's epoch,
        // rather than going over the network.
        auto ack = runToEnd(media->receive(
            QUICControlMessage{QUICControlMessage::VideoConfigurationAcknowledgment{proposal.epoch(), 0}}));
        EXPECT_TRUE(ack->value.value_or(false));
        EXPECT_TRUE(runUntil(context, [&] { return call->done; }));
        return proposal.epoch();
    }

    // Frames the client completed from the datagrams it has now, by sequence number.
    std::map<std::uint64_t, olvista::VideoFramePayload> reassemble(std::uint64_t epoch,
                                                                   std::size_t& largest) {
        const auto limits = QUICVideoDatagramConnection::defaultLimits();
        olvista::QUICMediaReassembler reassembler(host->grantedSession, 0, olvista::QUICMediaKind::video,
                                                  epoch, 0, limits);
        std::map<std::uint64_t, olvista::VideoFramePayload> frames;
        largest = 0;
        for (const auto& bytes : clientDatagrams) {
            largest = std::max(largest, bytes.size());
            const auto datagram = olvista::QUICDatagramCodec::decode(bytes, limits);
            const auto result = reassembler.accept(datagram, 0);
            if (result.frame) {
                frames[result.frame->metadata.frameSequenceNumber] =
                    olvista::QUICVideoPacketCodec::decode(result.frame->encodedData.span());
            }
        }
        return frames;
    }

    // Counts RecoveryRequested feedback events with the given reason, so tests can tell
    // sender-side expiry apart from receiver requests.
    int recoveries(Reason reason) const {
        int n = 0;
        for (const auto& event : feedback) {
            if (const auto* r = std::get_if<Event::RecoveryRequested>(&event.value);
                r && r->reason == reason) {
                ++n;
            }
        }
        return n;
    }

    void advanceMedia(std::chrono::nanoseconds step) { advanceSettled(context, mediaClock, step); }

    // Closes media while the native connection is still alive, stops the reader before the client
    // is cancelled, and waits until the host has ended every connection. Only then does it stop
    // the relay and release media, connection and host in that order.
    void TearDown() override {
        if (media) {
            auto closing = launch(context, media->close());
            runUntil(context, [&] { return closing->done; });
        }
        clientReader.cancel();
        if (client) {
            client->cancel();
        }
        if (host) {
            runUntil(context, [&] { return host->ended.size() == host->connections.size(); });
        }
        if (relay) {
            relay->stop();
        }
        media.reset();
        connection.reset();
        host.reset();
    }
};

TEST_F(MediaLoopback, KeyframesAndFramesReachTheClientWholeAndReceiptsFeedTheSender) {
    // Configuration alone raises onVideoReady exactly once, and the datagram connection adopts the
    // acknowledged epoch.
    const auto epoch = configureAndAcknowledge();
    EXPECT_EQ(videoReady, 1);
    EXPECT_EQ(media->videoDatagrams()->configurationEpoch(), epoch);

    // A 40'000-byte keyframe and two deltas. The keyframe must arrive whole even though no
    // datagram may exceed the connection's usable size, checked below.
    std::vector<olvista::VideoFramePayload> frames{videoFrame(true, 40'000, 1), videoFrame(false, 3'000, 2),
                                                   videoFrame(false, 9'000, 3)};
    for (const auto& frame : frames) {
        ASSERT_TRUE(runToEnd(media->sendVideo(frame, std::nullopt))->value.value_or(false));
    }
    std::size_t largest = 0;
    std::map<std::uint64_t, olvista::VideoFramePayload> received;
    ASSERT_TRUE(runUntil(context, [&] {
        received = reassemble(epoch, largest);
        return received.size() == frames.size();
    }));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Keys start at 0, as this check expects: the send refused during configuration did not
        // use up a sequence number.
        EXPECT_EQ(received.at(i), frames[i]) << i;
    }
    auto usable = runToEnd(connection->maximumDatagramByteCount());
    EXPECT_LE(largest, *usable->value);

    // A receipt for the third frame, sequence 2, sent over the client's priority stream; it must
    // surface as a Receipted event and update the sender's last receipted number.
    clientSends(QUICControlMessage{olvista::QUICVideoFrameReceipt(0, epoch, 2)});
    ASSERT_TRUE(runUntil(context, [&] {
        return !feedback.empty() && std::holds_alternative<Event::Receipted>(feedback.back().value);
    }));
    EXPECT_EQ(std::get<Event::Receipted>(feedback.back().value).frameSequenceNumber, 2u);
    EXPECT_EQ(media->videoDatagrams()->feedback()->lastReceiptedFrameSequenceNumber(), 2u);
    EXPECT_TRUE(controlErrors.empty());
    EXPECT_TRUE(failures.empty());
}

// Whatever the client sends as datagrams is read and dropped at once.
TEST_F(MediaLoopback, DatagramsFromTheClientAreDroppedAsTheyArrive) {
    // 300 datagrams of 1'000 bytes, each filled with i truncated to a byte. The counter must reach
    // exactly that number, so every datagram has to arrive and be counted.
    constexpr int count = 300;
    auto sending =
        launch(context, [](std::shared_ptr<platform::QuicConnection> client) -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) {
                co_await client->datagrams().send(
                    std::vector<std::uint8_t>(1'000, static_cast<std::uint8_t>(i)));
            }
        }(client));
    ASSERT_TRUE(runUntil(context, [&] { return sending->done; }));
    ASSERT_FALSE(sending->error);
    EXPECT_TRUE(runUntil(context, [&] { return inbound->discarded.load() == count; }));
}

TEST_F(MediaLoopback, LossLeadsToExpiryAndAKeyframeAndHoldsAbsorbRepeatedRequests) {
    const auto epoch = configureAndAcknowledge();
    const int readyAfterConfiguration = videoReady;

    // Seeded loss toward the client: random drops in bursts, with delay.
    relay->setProfile({.toServer = {}, .toClient = {.dropProbability = 0.1, .burstLength = 2, .delay = 1ms}});
    ASSERT_TRUE(runToEnd(media->sendVideo(videoFrame(true, 20'000, 1), std::nullopt))->value.value_or(false));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(
            runToEnd(media->sendVideo(videoFrame(false, 2'000, 2 + i), std::nullopt))->value.value_or(false));
    }
    // The frames are paced out after they were handed over: some of them are still on their way.
    ASSERT_TRUE(runUntil(context, [&] { return relay->toClient().dropped > 0; }));

    // No receipt comes back in time (the epoch's opening keyframe is given the opening allowance):
    // the frames expire and a keyframe is asked for.
    advanceMedia(std::chrono::nanoseconds(
        olvista::QUICVideoDatagramSenderFeedback::maximumRecoveryIntervalNanoseconds));
    EXPECT_GE(recoveries(Reason::senderExpiry), 1);
    EXPECT_GT(videoReady, readyAfterConfiguration);
    EXPECT_TRUE(media->needsVideoKeyframe());
    // While a keyframe is needed, deltas are refused; once loss is cleared, a keyframe is accepted
    // again.
    EXPECT_FALSE(runToEnd(media->sendVideo(videoFrame(false, 500, 10), std::nullopt))->value.value_or(true));
    relay->setProfile({});
    ASSERT_TRUE(
        runToEnd(media->sendVideo(videoFrame(true, 30'000, 11), std::nullopt))->value.value_or(false));
    // The sequence number of the most recently accepted frame.
    auto lastSent = [&] { return media->videoDatagrams()->nextFrameSequenceNumber() - 1; };
    // Sends a receipt and waits until a new feedback event arrives and it is Receipted, so stale
    // events from before the call do not count.
    auto receipt = [&](std::uint64_t sequence) {
        const auto before = feedback.size();
        clientSends(QUICControlMessage{olvista::QUICVideoFrameReceipt(0, epoch, sequence)});
        ASSERT_TRUE(runUntil(context, [&] {
            return feedback.size() > before &&
                   std::holds_alternative<Event::Receipted>(feedback.back().value);
        }));
    };
    receipt(lastSent());
    EXPECT_FALSE(media->videoDatagrams()->feedback()->isStalled());

    // A frame then waits past the stall threshold without a receipt: the next delta is refused and
    // a keyframe is asked for.
    ASSERT_TRUE(
        runToEnd(media->sendVideo(videoFrame(false, 2'000, 12), std::nullopt))->value.value_or(false));
    // 450ms with no receipt for frame 12 is long enough to mark the sender as stalled on the next
    // send.
    advanceMedia(450ms);
    const int beforeStall = videoReady;
    EXPECT_FALSE(runToEnd(media->sendVideo(videoFrame(false, 500, 13), std::nullopt))->value.value_or(true));
    EXPECT_TRUE(media->videoDatagrams()->feedback()->isStalled());
    settle(context);
    // The stall signals ready once, but only after settle lets the handler run.
    EXPECT_EQ(videoReady, beforeStall + 1);
    EXPECT_TRUE(media->needsVideoKeyframe());
    EXPECT_FALSE(runToEnd(media->sendVideo(videoFrame(false, 500, 14), std::nullopt))->value.value_or(true));
    ASSERT_TRUE(
        runToEnd(media->sendVideo(videoFrame(true, 10'000, 15), std::nullopt))->value.value_or(false));
    receipt(lastSent());
    // A receipt for the recovery keyframe clears the stall.
    EXPECT_FALSE(media->videoDatagrams()->feedback()->isStalled());

    // Two receiver requests in quick succession: the second falls within the hold.
    const int beforeRequests = videoReady;
    clientSends(QUICControlMessage{olvista::QUICVideoKeyframeRequest(0, epoch)});
    clientSends(QUICControlMessage{olvista::QUICVideoKeyframeRequest(0, epoch)});
    // Both requests are recorded as receiverRequest recoveries, but videoReady rises by only one,
    // because the second request falls within the hold.
    ASSERT_TRUE(runUntil(context, [&] { return recoveries(Reason::receiverRequest) == 2; }));
    EXPECT_EQ(videoReady, beforeRequests + 1);
    EXPECT_TRUE(controlErrors.empty());
    EXPECT_TRUE(failures.empty());
}

// The client's own media connection, in the client role, takes the host's configuration over the
// in-process control path, its video as datagrams over QUIC and its receipts back on the client's
// priority stream.
struct MediaLoopbackClient : MediaLoopback {
    // A second media connection in the client role. Its datagrams are fed from clientDatagrams by
    // feedClient rather than read from the network.
    std::shared_ptr<QUICMediaConnection> clientMedia;
    std::vector<QUICControlMessage> toHost;
    std::vector<olvista::control_message::StreamConfig> applied;
    std::vector<olvista::VideoFramePayload> delivered;
    std::vector<std::exception_ptr> clientFailures;
    // Index of the next captured datagram not yet handed to clientMedia, so no datagram is
    // delivered twice.
    std::size_t fed = 0;

    void makeClientMedia() {
        const auto session = host->grantedSession;
        // Stub transport: prepare does nothing, the usable size is a fixed 1'200 bytes, and sends
        // are discarded, so the client role never puts datagrams on the network.
        QUICMediaDatagramTransport transport;
        transport.prepare = []() -> asio::awaitable<void> { co_return; };
        transport.maximumDatagramByteCount = []() -> asio::awaitable<std::int64_t> { co_return 1'200; };
        transport.send = [](std::vector<std::uint8_t>) -> asio::awaitable<void> { co_return; };
        QUICMediaConnection::Configuration configuration{
            .generation = generation,
            .localRole = QUICStreamOpener::client,
            .isCurrent = [] { return true; },
            .sendControl = keepingControls(toHost),
            .onFailure = keepingFailures(clientFailures),
            .openStream = [](QUICStreamHeader) -> asio::awaitable<QUICTransferStream> {
                throw QUICMediaConnectionError(QUICMediaConnectionError::Code::unexpectedControl);
                co_return QUICTransferStream{};
            },
            .channelIdentities = std::make_shared<QUICChannelIdentityRegistry>(
                session, generation, QUICStreamOpener::client, [] { return true; }),
            .datagramTransport = transport,
            .clock = mediaClock.clock(),
            .usesVideoDatagrams = true,
            .usesAudioDatagrams = false,
            .selectedFeatures = {"quic-video-datagrams", "quic-priority-control"},
            .surfaceEpochRegistry = olvista::QUICVideoSurfaceEpochRegistry::make(session, generation),
            .registry = authenticatedMediaRegistry(session, generation),
            .videoSender = displayVideoSender(generation),
            .videoReceiver = displayVideoReceiver(generation),
            .audioSender = std::nullopt,
            .configurationCallerWait = QUICMediaConnection::defaultConfigurationCallerWait,
        };
        clientMedia = QUICMediaConnection::make(context.get_executor(), std::move(configuration));
        QUICMediaConnection::Handlers handlers;
        handlers.onVideoConfiguration =
            [this](olvista::control_message::StreamConfig config) -> asio::awaitable<void> {
            applied.push_back(std::move(config));
            co_return;
        };
        handlers.onAudioConfiguration = [](olvista::QUICAudioConfiguration) -> asio::awaitable<void> {
            co_return;
        };
        handlers.onVideo = [this](olvista::VideoFramePayload frame) -> asio::awaitable<void> {
            delivered.push_back(std::move(frame));
            co_return;
        };
        handlers.onAudio = [](olvista::AudioFramePayload) -> asio::awaitable<void> { co_return; };
        handlers.onAudioPlaybackReset = []() -> asio::awaitable<void> { co_return; };
        handlers.onVideoReady = []() -> asio::awaitable<void> { co_return; };
        handlers.onVideoFeedback = [](Event) -> asio::awaitable<void> { co_return; };
        handlers.onInboundDatagram = []() -> asio::awaitable<void> { co_return; };
        auto started = runToEnd(clientMedia->start(std::move(handlers)));
        ASSERT_FALSE(started->error);
    }

    // Hands every datagram the client has read so far to its media connection.
    void feedClient() {
        while (fed < clientDatagrams.size()) {
            // Waits for each datagram to finish before handing over the next, which keeps them in
            // arrival order.
            auto received = runToEnd(clientMedia->receiveDatagram(clientDatagrams[fed++]));
            ASSERT_FALSE(received->error);
        }
    }

    // The client media connection is closed before the base teardown cancels the client and
    // releases the host.
    void TearDown() override {
        if (clientMedia) {
            runToEnd(clientMedia->close());
        }
        MediaLoopback::TearDown();
    }
};

TEST_F(MediaLoopbackClient, TheClientsMediaConnectionDeliversTheHostsFramesByteForByte) {
    makeClientMedia();
    auto configuring = launch(context, media->configureVideo(streamConfig(), std::nullopt));
    ASSERT_TRUE(runUntil(context, [&] { return !toClient.empty(); }));
    // The host's proposal is handed to the client in process. The client applies it through
    // onVideoConfiguration exactly once and answers with an acknowledgment in toHost.
    ASSERT_TRUE(runToEnd(clientMedia->receive(toClient.back()))->value.value_or(false));
    ASSERT_TRUE(runUntil(context, [&] { return !toHost.empty(); }));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0], streamConfig());
    // The acknowledgment is an interactive-stream body: it reaches the host in process.
    ASSERT_TRUE(runToEnd(media->receive(toHost.back()))->value.value_or(false));
    ASSERT_TRUE(runUntil(context, [&] { return configuring->done; }));
    // Cleared so that afterwards toHost holds only the receipts produced while frames are
    // received.
    toHost.clear();

    const std::vector<olvista::VideoFramePayload> frames{
        videoFrame(true, 40'000, 1), videoFrame(false, 3'000, 2), videoFrame(false, 9'000, 3)};
    for (const auto& frame : frames) {
        ASSERT_TRUE(runToEnd(media->sendVideo(frame, std::nullopt))->value.value_or(false));
    }
    // Up to 50 rounds of waiting for new datagrams and feeding them, stopping early once all three
    // frames have been delivered.
    for (int round = 0; round < 50 && delivered.size() < frames.size(); ++round) {
        runUntil(context, [&] { return clientDatagrams.size() > fed; });
        feedClient();
    }
    ASSERT_EQ(delivered, frames);
    // All frames were delivered in order, starting with the keyframe, so the receiver is not left
    // waiting for one.
    EXPECT_FALSE(clientMedia->receiverNeedsVideoKeyframe());

    // Receipts go back on the client's priority stream and feed the host's sender.
    ASSERT_TRUE(runUntil(context, [&] { return !toHost.empty(); }));
    const auto* first = std::get_if<olvista::QUICVideoFrameReceipt>(&toHost.front().value);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frameSequenceNumber(), 0u);  // the keyframe's receipt goes first
    // Every captured receipt is forwarded over the client's priority stream, in the order the
    // client produced them.
    for (const auto& message : toHost) {
        clientSends(message);
    }
    // The sender's feedback may not exist yet, so it is checked for null before reading the last
    // receipted number, which must reach 2.
    ASSERT_TRUE(runUntil(context, [&] {
        const auto& sender = media->videoDatagrams()->feedback();
        return sender && sender->lastReceiptedFrameSequenceNumber() == std::optional<std::uint64_t>(2);
    }));
    EXPECT_TRUE(clientFailures.empty());
    EXPECT_TRUE(controlErrors.empty());
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace kestrand
