// The host's video path from `sendVideo` to datagrams: CPU per frame and allocations per datagram
// over a datagram service that only counts, and sustained frames per second over loopback QUIC to a
// client in the same process (one thread for both).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "bench/CountingAllocator.hpp"
#include "bench/QuicAdmissionSupport.hpp"
#include "bench/QuicLoopbackSupport.hpp"
#include "kestrand/quic-media/NativeMediaDatagramTransport.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"
#include "platform/quic/QuicConnection.hpp"
#include "platform/quic/TlsIdentity.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/platform/quic/TestCertificate.hpp"

namespace {

using namespace kestrand;
using bench::allocationCount;
using olvista::QUICStreamOpener;
// The same generation is passed to every registry, sender, receiver and configuration below, so
// they all agree on one connection generation.
constexpr std::uint64_t generation = 3;

template <class Done>
void runUntil(asio::io_context& context, Done done) {
    bench::runUntil(context, std::move(done), "media benchmark stalled");
}

// restart() clears the stopped state left when the context ran out of work; without it poll()
// would return at once. poll() then runs only handlers that are already ready, without blocking.
void settle(asio::io_context& context) {
    context.restart();
    context.poll();
}

// Builds the interactive registry with one client-opened channel bound to the interactive stream
// header. It authorizes that registry for the generation, then derives the authenticated registry
// with the media buffer limit. Authorization comes before makeAuthenticatedRegistry.
olvista::QUICReliableChannelRegistry mediaRegistry(const olvista::UUID& session) {
    olvista::QUICReliableChannelRegistry interactive(session, generation, 262'528);
    const auto channel =
        interactive.registerChannel(QUICStreamOpener::client, QUICStreamOpener::client, generation);
    interactive.bindStreamHeader(olvista::QUICStreamHeader(olvista::QUICStreamKind::interactive,
                                                           QUICStreamOpener::client, session, 0, {}),
                                 channel);
    interactive.authorizeAfterAuthentication(generation);
    return interactive.makeAuthenticatedRegistry(
        generation, olvista::QUICReliableStreamLimits::maximumMediaBufferedByteCount);
}

// Builds a keyframe of `size` bytes holding i × 13 modulo 256 (0, 13, 26, …; byte 20 is 260 − 256
// = 4), so the content is fixed and not all zeros.
olvista::VideoFramePayload frame(std::size_t size, std::uint64_t timestamp) {
    olvista::VideoFramePayload payload;
    payload.presentationTimestamp = timestamp;
    payload.isKeyframe = true;
    payload.encodedData.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        payload.encodedData[i] = static_cast<std::uint8_t>(i * 13);
    }
    return payload;
}

// A media connection with video datagrams over the given service, configured and acknowledged.
std::shared_ptr<QUICMediaConnection> configuredMedia(asio::io_context& context, const olvista::UUID& session,
                                                     QUICMediaDatagramTransport transport,
                                                     const olvista::ProtocolClock& clock) {
    auto identities = std::make_shared<QUICChannelIdentityRegistry>(
        session, generation, QUICStreamOpener::host, [] { return true; });
    // Shared so that the copy of sendControl held in the configuration and this function see the
    // same slot. It is filled with the epoch of the video configuration proposal once the
    // connection sends one.
    auto acknowledged = std::make_shared<std::optional<std::uint64_t>>();
    QUICMediaConnection::Configuration configuration{
        .generation = generation,
        .localRole = QUICStreamOpener::host,
        .isCurrent = [] { return true; },
        .sendControl = [acknowledged](olvista::QUICControlMessage message) -> asio::awaitable<void> {
            if (auto* proposal = std::get_if<olvista::QUICVideoConfiguration>(&message.value)) {
                *acknowledged = proposal->epoch();
            }
            co_return;
        },
        .onFailure = [](std::exception_ptr) -> asio::awaitable<void> { co_return; },
        .openStream = [](olvista::QUICStreamHeader) -> asio::awaitable<QUICTransferStream> {
            throw std::runtime_error("no reliable streams here");
            co_return QUICTransferStream{};
        },
        .channelIdentities = identities,
        .datagramTransport = std::move(transport),
        .clock = clock,
        .usesVideoDatagrams = true,
        .usesAudioDatagrams = false,
        .selectedFeatures = {"quic-video-datagrams"},
        .surfaceEpochRegistry = olvista::QUICVideoSurfaceEpochRegistry::make(session, generation),
        .registry = mediaRegistry(session),
        .videoSender = olvista::QUICVideoConfigurationSender(generation, 0, nullptr,
                                                             olvista::control_message::VideoCodec::hevc),
        .videoReceiver = olvista::QUICVideoConfigurationReceiver(generation, 0, nullptr,
                                                                 olvista::control_message::VideoCodec::hevc),
        .audioSender = std::nullopt,
        .configurationCallerWait = QUICMediaConnection::defaultConfigurationCallerWait,
    };
    // Every handler is a no-op, so inbound events are dropped. start() must finish before
    // configureVideo is issued.
    auto media = QUICMediaConnection::make(context.get_executor(), std::move(configuration));
    QUICMediaConnection::Handlers handlers;
    auto ignore = [](auto) -> asio::awaitable<void> { co_return; };
    handlers.onVideoConfiguration = ignore;
    handlers.onAudioConfiguration = ignore;
    handlers.onVideo = ignore;
    handlers.onAudio = ignore;
    handlers.onAudioPlaybackReset = []() -> asio::awaitable<void> { co_return; };
    handlers.onVideoReady = []() -> asio::awaitable<void> { co_return; };
    handlers.onVideoFeedback = [](QUICVideoDatagramFeedbackEvent) -> asio::awaitable<void> { co_return; };
    handlers.onInboundDatagram = []() -> asio::awaitable<void> { co_return; };
    auto started = platform::Task<void>::start(context, media->start(std::move(handlers)));
    runUntil(context, [&] { return started.isFinished(); });
    olvista::control_message::StreamConfig config;
    config.codec = olvista::control_message::VideoCodec::hevc;
    config.width = 1920;
    config.height = 1080;
    config.framesPerSecond = 60;
    config.parameterSets = {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};
    config.displayIdentifier = "main";
    // configureVideo sends a proposal through sendControl, and the loop waits until its epoch is
    // recorded. An acknowledgment carrying that same epoch is then fed to receive(), and both
    // tasks must finish before frames are sent.
    auto configuring = platform::Task<void>::start(context, media->configureVideo(config, std::nullopt));
    runUntil(context, [&] { return acknowledged->has_value(); });
    auto ack = platform::Task<bool>::start(
        context, media->receive(olvista::QUICControlMessage{
                     olvista::QUICControlMessage::VideoConfigurationAcknowledgment{**acknowledged, 0}}));
    runUntil(context, [&] { return ack.isFinished() && configuring.isFinished(); });
    return media;
}

// Runs sendVideo as its own task. The media pointer and the result slot are passed by value as
// shared_ptrs, so they stay alive for the whole task. The context runs until the result is set,
// and that bool is returned.
bool sendOne(asio::io_context& context, const std::shared_ptr<QUICMediaConnection>& media,
             olvista::VideoFramePayload payload) {
    auto sent = std::make_shared<std::optional<bool>>();
    auto task = platform::Task<void>::start(
        context,
        [](std::shared_ptr<QUICMediaConnection> media, olvista::VideoFramePayload payload,
           std::shared_ptr<std::optional<bool>> sent) -> asio::awaitable<void> {
            *sent = co_await media->sendVideo(std::move(payload), std::nullopt);
        }(media, std::move(payload), sent));
    runUntil(context, [&] { return sent->has_value(); });
    return **sent;
}

// sendVideo to the last datagram handed to a datagram service that only counts.
void SendVideoFrame(benchmark::State& state) {
    // The manual clock starts at 1,000,000,000 and moves only when advance() is called, so timing
    // inside the sender depends only on the loop.
    asio::io_context context;
    fakes::ManualClock manual(1'000'000'000);
    olvista::UUID session{};
    session.bytes.fill(0x61);
    auto datagrams = std::make_shared<std::size_t>(0);
    QUICMediaDatagramTransport transport;
    transport.prepare = []() -> asio::awaitable<void> { co_return; };
    // Every datagram may be at most 1,200 bytes. send() only counts and discards the bytes.
    transport.maximumDatagramByteCount = []() -> asio::awaitable<std::int64_t> { co_return 1'200; };
    transport.send = [datagrams](std::vector<std::uint8_t>) -> asio::awaitable<void> {
        ++*datagrams;
        co_return;
    };
    auto media = configuredMedia(context, session, transport, manual.clock());
    const auto size = static_cast<std::size_t>(state.range(0));
    std::uint64_t timestamp = 1;
    std::size_t allocations = 0;
    std::size_t frames = 0;
    // Datagrams sent during configuration are excluded from the per-frame figures.
    const std::size_t datagramsBefore = *datagrams;
    for (auto _ : state) {
        // Building the payload is kept out of the timed region; only sendOne is measured.
        state.PauseTiming();
        auto payload = frame(size, ++timestamp);
        state.ResumeTiming();
        // The allocation delta covers everything sendOne does, including starting the task and
        // running the context.
        const auto before = allocationCount.load();
        if (!sendOne(context, media, std::move(payload))) {
            state.SkipWithError("frame not sent");
            break;
        }
        allocations += allocationCount.load() - before;
        ++frames;
        // The sender's outstanding frames are given up as the clock moves on.
        state.PauseTiming();
        manual.advance(std::chrono::milliseconds(16));
        settle(context);
        state.ResumeTiming();
    }
    const auto sent = *datagrams - datagramsBefore;
    // Both ratios fall back to 0 when nothing was sent. For example, 50 frames producing 8,600
    // datagrams report 172 datagrams per frame.
    state.counters["datagrams/frame"] = frames ? static_cast<double>(sent) / static_cast<double>(frames) : 0;
    state.counters["allocations/datagram"] =
        sent ? static_cast<double>(allocations) / static_cast<double>(sent) : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(frames * size));
    // Closing runs after the counters are read, so it does not affect them.
    auto closing = platform::Task<void>::start(context, media->close());
    runUntil(context, [&] { return closing.isFinished(); });
}
BENCHMARK(SendVideoFrame)
    ->Arg(10 * 1024)
    ->Arg(200 * 1024)
    ->Arg(2 * 1024 * 1024)
    ->Unit(benchmark::kMicrosecond);

// A native host connection with a client that counts the datagrams it receives.
struct MediaLoopback {
    // Declared first so it is destroyed last, after every task and connection that uses its
    // executor.
    asio::io_context context;
    platform::testing::Certificate certificate = platform::testing::makeCertificate();
    // Set by the listener's port callback; the constructor waits for it before connecting.
    std::optional<std::uint16_t> port;
    std::shared_ptr<platform::QuicConnection> client;
    std::shared_ptr<QUICNativeConnection> native;
    // Keeps hold() suspended for the life of the loopback; the destructor resumes it.
    std::shared_ptr<platform::Waiter<void>> sessionEnd = platform::Waiter<void>::make();
    platform::Task<void> listening;
    platform::Task<void> counting;
    olvista::UUID session{};
    std::size_t received = 0;
    bool ready = false;

    // The order matters: start the listener on ::1, wait for its port, and connect a client pinned
    // to the test certificate. Then open an admitted interactive stream and wait until hold() sets
    // ready. Only after that does a task start counting each datagram the client receives.
    MediaLoopback() {
        session.bytes.fill(0x52);
        QUICNativeListenerParameters parameters;
        parameters.port = [this](std::optional<std::uint16_t> value) { port = value; };
        parameters.handler = [this](std::shared_ptr<QUICNativeConnection> connection) {
            return serve(connection);
        };
        parameters.identity = platform::TlsIdentity::make(certificate.der, certificate.keyDer);
        parameters.peerToPeerIncluded = true;
        parameters.isCurrent = [] { return true; };
        parameters.pathPolicy = [](const platform::NetPath&) { return true; };
        parameters.localAddress = "::1";
        listening = platform::Task<void>::start(context, runQUICNativeListener(std::move(parameters)));
        runUntil(context, [&] { return port.has_value(); });
        client = platform::QuicConnection::connect(
            context.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), *port),
            bench::pinnedClientParameters(QUICNativeConnection::makeQUICOptions(), certificate));
        client->start();
        auto opening = platform::Task<void>::start(context, open(this));
        runUntil(context, [&] { return opening.isFinished() && ready; });
        counting = platform::Task<void>::start(context, [](MediaLoopback* self) -> asio::awaitable<void> {
            for (;;) {
                co_await self->client->datagrams().receive();
                ++self->received;
            }
        }(this));
    }

    static asio::awaitable<void> open(MediaLoopback* self) {
        co_await bench::openAdmittedInteractiveStream(self->client, self->session);
    }

    // Keeps the native connection for the media transport. The first stream is answered with
    // grant(), and the interactive stream is handed to hold().
    asio::awaitable<void> serve(std::shared_ptr<QUICNativeConnection> connection) {
        native = connection;
        QUICNativeConnection::AdmissionAnswer answer =
            [this](QUICDirectAdmissionPrefix, const platform::SecureBytes&) { return grant(); };
        QUICNativeConnection::InteractiveHandler onInteractive =
            [this](olvista::UUID, std::shared_ptr<SessionByteTransport> t) { return hold(t); };
        auto serving = connection->waitForFirstStream(std::move(answer), std::move(onInteractive));
        co_await std::move(serving);
    }

    // Every admission request is granted with this loopback's session.
    asio::awaitable<std::optional<QUICDirectAdmissionReply>> grant() {
        co_return QUICDirectAdmissionReply{{1}, session};
    }

    // Marks the connection authenticated and starts the interactive transport before setting
    // ready, then stays suspended until sessionEnd is resumed.
    asio::awaitable<void> hold(std::shared_ptr<SessionByteTransport> interactive) {
        native->state()->markAuthenticated();
        interactive->start();
        ready = true;
        co_await sessionEnd->wait();
    }

    // Resumes and cancels everything first, then runs up to 50 non-blocking polls. This lets the
    // cancelled coroutines finish while their members still exist.
    ~MediaLoopback() {
        sessionEnd->resume();
        counting.cancel();
        client->cancel();
        listening.cancel();
        for (int i = 0; i < 50; ++i) {
            settle(context);
        }
    }
};

// Frames of a 1080p stream (50,000 bytes each) sent back to back over loopback QUIC; reports the
// frames per second the host sustains and the share of datagrams the client received.
void LoopbackFramesPerSecond(benchmark::State& state) {
    MediaLoopback loopback;
    // The transport must finish prepare() before the media connection is configured over it.
    auto transport = makeNativeMediaDatagramTransport(loopback.native);
    auto preparing = platform::Task<void>::start(loopback.context, transport.prepare());
    runUntil(loopback.context, [&] { return preparing.isFinished(); });
    auto media =
        configuredMedia(loopback.context, loopback.session, transport, olvista::ProtocolClock::continuous());
    constexpr std::size_t frameByteCount = 50'000;
    std::uint64_t timestamp = 1;
    std::size_t frames = 0;
    // The wall clock covers every iteration, so frames/s is frames divided by total loop time.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Every frame a keyframe, so none waits for the receiver's receipts.
        if (!sendOne(loopback.context, media, frame(frameByteCount, ++timestamp))) {
            state.SkipWithError("frame not sent");
            break;
        }
        ++frames;
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A single poll delivers datagrams that are already waiting before the received share is
    // computed.
    settle(loopback.context);
    // Expected datagrams per frame: ceil((50,000 + 13) / (1,200 − 68)) = ceil(50,013 / 1,132) =
    // ceil(44.18) = 45. For example, 100 frames with 4,410 datagrams received give a share of
    // 4,410 / 4,500 = 0.98.
    const double perFrame = std::ceil(static_cast<double>(frameByteCount + 13) / (1'200.0 - 68.0));
    state.counters["frames/s"] = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
    state.counters["received share"] =
        frames ? static_cast<double>(loopback.received) / (perFrame * static_cast<double>(frames)) : 0;
    auto closing = platform::Task<void>::start(loopback.context, media->close());
    runUntil(loopback.context, [&] { return closing.isFinished(); });
}
// The loop runs for at least two seconds, so the frames-per-second figure covers sustained
// sending.
BENCHMARK(LoopbackFramesPerSecond)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
