/*
 * Sets up tests of a host media connection built over fakes, running on the fixture's `io_context`
 * and a manual clock. `configuration()` wires the connection to a `FakeDatagramService` for
 * datagrams, to `recordingStream` for opened reliable streams, and to lambdas that push control
 * messages, failures and feedback into the fixture's vectors. Tests set `role`, `audioCodec`,
 * `audioDatagrams`, `pulledWindows`, `receives` and the datagram service's fields before
 * `makeMedia`, since `configuration()` and `handlers()` read them when called. `run` launches one
 * operation and settles the context. `configure`, `acknowledge` and `configureAndAcknowledge` walk
 * the video configuration handshake, `advance` moves the clock between settles, and `TearDown`
 * closes the connection.
 */
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-media/QUICMediaConnectionError.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "platform/async/Waiter.hpp"
#include "tests/fakes/ManualClock.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand::testing {

// The width parameter lets a test announce a configuration that differs from the previous one.
inline olvista::control_message::StreamConfig streamConfig(std::int64_t width = 1920) {
    olvista::control_message::StreamConfig config;
    config.codec = olvista::control_message::VideoCodec::hevc;
    config.width = width;
    config.height = 1080;
    config.framesPerSecond = 60;
    config.parameterSets = {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};
    config.displayIdentifier = "main";
    return config;
}

// Byte i is (i * 7 + timestamp) truncated to 8 bits; for timestamp 1 that is 1, 8, 15, ..., so
// frames with different timestamps carry different bytes.
inline olvista::VideoFramePayload videoFrame(bool keyframe, std::size_t size = 3'000,
                                             std::uint64_t timestamp = 1) {
    olvista::VideoFramePayload frame;
    frame.presentationTimestamp = timestamp;
    frame.isKeyframe = keyframe;
    frame.encodedData.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        frame.encodedData[i] = static_cast<std::uint8_t>(i * 7 + timestamp);
    }
    return frame;
}

// A fresh media registry of an authenticated session, as the interactive session derives it.
inline olvista::QUICReliableChannelRegistry authenticatedMediaRegistry(const olvista::UUID& session,
                                                                       std::uint64_t generation) {
    // Registers a client-opened channel, binds an interactive client stream header with stream
    // index 0 to it, authorizes it for the generation, then derives the authenticated registry
    // with the maximum media buffered byte count.
    olvista::QUICReliableChannelRegistry interactive(session, generation, 262'528);
    const auto channel = interactive.registerChannel(olvista::QUICStreamOpener::client,
                                                     olvista::QUICStreamOpener::client, generation);
    interactive.bindStreamHeader(
        olvista::QUICStreamHeader(olvista::QUICStreamKind::interactive, olvista::QUICStreamOpener::client,
                                  session, 0, olvista::UUID{}),
        channel);
    interactive.authorizeAfterAuthentication(generation);
    return interactive.makeAuthenticatedRegistry(
        generation, olvista::QUICReliableStreamLimits::maximumMediaBufferedByteCount);
}

// A datagram service that records what it is given; sends can be held until the test releases
// them, and one send can report that the datagram no longer fits.
struct FakeDatagramService {
    // Only sends that complete are recorded; a send that throws `datagramTooLarge` is not.
    std::vector<std::vector<std::uint8_t>> sent;
    // Returned by every `maximumDatagramByteCount` query, so a test can shrink it between sends.
    std::int64_t maximum = 1'200;
    // Compared with the number of sends recorded so far: a value of 2 makes the third send throw
    // `datagramTooLarge` once; it is then cleared, so later sends succeed.
    std::optional<std::size_t> tooLargeAtSend;
    bool holdsSends = false;
    std::vector<std::shared_ptr<platform::Waiter<void>>> held;
    int prepareCount = 0;
    int maximumQueries = 0;
    // Pulled-window senders registered with the admission gate and not yet released.
    bool offersRegistration = false;
    // Rises on each registration and falls when the callback given to
    // `PulledWindowDatagramAdmission` runs, so a test can see how many senders are still
    // registered.
    std::shared_ptr<int> registeredSenders = std::make_shared<int>(0);

    // The closures capture `this`, so the service must outlive the transport;
    // `registerPulledWindowSender` is left unset unless `offersRegistration` is true at the time
    // of the call.
    QUICMediaDatagramTransport transport() {
        QUICMediaDatagramTransport result;
        result.prepare = [this]() -> asio::awaitable<void> {
            ++prepareCount;
            co_return;
        };
        result.maximumDatagramByteCount = [this]() -> asio::awaitable<std::int64_t> {
            ++maximumQueries;
            co_return maximum;
        };
        if (offersRegistration) {
            result.registerPulledWindowSender = [count = registeredSenders] {
                ++*count;
                return std::make_unique<PulledWindowDatagramAdmission>([count] { --*count; });
            };
        }
        result.send = [this](std::vector<std::uint8_t> bytes) -> asio::awaitable<void> {
            // Held sends wait before the too-large check and before recording, so they are
            // recorded in the order they are resumed.
            if (holdsSends) {
                auto waiter = platform::Waiter<void>::make();
                held.push_back(waiter);
                co_await waiter->wait();
            }
            if (tooLargeAtSend && sent.size() == *tooLargeAtSend) {
                tooLargeAtSend.reset();
                throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::datagramTooLarge);
            }
            sent.push_back(std::move(bytes));
        };
        return result;
    }

    // Moves the waiters out before resuming them, so a send that holds again is queued in the
    // now-empty `held` and is not resumed in this pass.
    void releaseAll() {
        auto waiting = std::move(held);
        held.clear();
        for (auto& waiter : waiting) {
            waiter->resume();
        }
    }
};

// A reliable stream that records its writes, cancellation and finish.
struct RecordedStream {
    std::vector<std::vector<std::uint8_t>> writes;
    bool cancelled = false;
    bool finished = false;
    // While set, the finish waits here.
    std::shared_ptr<platform::Waiter<void>> finishGate;
};

// `receive` always yields nullopt, as if the peer had ended the stream at once.
inline QUICTransferStream recordingStream(std::shared_ptr<RecordedStream> record) {
    QUICTransferStream stream;
    stream.send = [record](std::vector<std::uint8_t> bytes, bool) -> asio::awaitable<void> {
        record->writes.push_back(std::move(bytes));
        co_return;
    };
    stream.receive = [](std::size_t) -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
        co_return std::nullopt;
    };
    stream.cancel = [record] { record->cancelled = true; };
    stream.finish = [record]() -> asio::awaitable<void> {
        // The gate wait runs in an immediately invoked coroutine that takes `record` by value, so
        // its frame owns the pointer instead of referring to a capture of a lambda that may be
        // gone before it resumes.
        return [](std::shared_ptr<RecordedStream> record) -> asio::awaitable<void> {
            if (auto gate = std::exchange(record->finishGate, nullptr)) {
                co_await gate->wait();
            }
            record->finished = true;
        }(record);
    };
    return stream;
}

// One host media connection over fakes, on the test's context and a manual clock.
struct MediaConnectionFixture : ::testing::Test {
    // The one generation used for the registry, channel identities and the video and audio senders
    // and receivers.
    static constexpr std::uint64_t generation = 7;

    asio::io_context context;
    fakes::ManualClock manual{1'000'000'000};
    olvista::UUID sessionIdentifier = [] {
        olvista::UUID uuid;
        uuid.bytes.fill(0x3c);
        return uuid;
    }();
    FakeDatagramService datagrams;
    // Read on every call by `isCurrent` and by the channel identity registry, so setting it false
    // mid-test makes the connection see itself as stale.
    bool current = true;
    std::vector<olvista::QUICControlMessage> controls;
    std::vector<std::exception_ptr> failures;
    std::vector<QUICVideoDatagramFeedbackEvent> feedback;
    std::vector<olvista::QUICStreamHeader> openedHeaders;
    std::vector<std::shared_ptr<RecordedStream>> opened;
    int videoReadyCount = 0;
    std::shared_ptr<QUICMediaConnection> media;
    // What the next `configuration` negotiates besides video datagrams, and the local role.
    olvista::QUICStreamOpener role = olvista::QUICStreamOpener::host;
    bool audioCodec = false;
    bool audioDatagrams = false;
    bool pulledWindows = false;
    // A receiving owner: handlers record what they are given instead of refusing it.
    bool receives = false;
    std::vector<olvista::control_message::StreamConfig> appliedVideo;
    std::vector<olvista::QUICAudioConfiguration> appliedAudio;
    std::vector<olvista::VideoFramePayload> deliveredVideo;
    std::vector<olvista::AudioFramePayload> deliveredAudio;
    int playbackResets = 0;
    // While set, control sends wait here before they are recorded.
    std::shared_ptr<platform::Waiter<void>> controlGate;
    // While set, the video handler waits here before it returns.
    std::shared_ptr<platform::Waiter<void>> videoHandlerGate;

    // Builds a fresh registry and identity registry on each call; a datagram transport is supplied
    // only if video or audio datagrams are used, and audio datagrams and the audio sender also
    // need `audioCodec`.
    QUICMediaConnection::Configuration configuration(bool videoDatagrams) {
        auto registry = authenticatedMediaRegistry(sessionIdentifier, generation);
        auto identities = std::make_shared<QUICChannelIdentityRegistry>(sessionIdentifier, generation, role,
                                                                        [this] { return current; });
        std::vector<std::string> features;
        if (videoDatagrams) {
            features.emplace_back("quic-video-datagrams");
        }
        if (audioDatagrams) {
            features.emplace_back("quic-audio-datagrams");
        }
        if (pulledWindows) {
            features.emplace_back("pulled-windows");
        }
        const bool anyDatagrams = videoDatagrams || audioDatagrams;
        return QUICMediaConnection::Configuration{
            .generation = generation,
            .localRole = role,
            .isCurrent = [this] { return current; },
            .sendControl = [this](olvista::QUICControlMessage message) -> asio::awaitable<void> {
                // Copies the gate, so the waiter stays alive even if the test resets `controlGate`
                // while a send is waiting.
                if (auto gate = controlGate) {
                    co_await gate->wait();
                }
                controls.push_back(std::move(message));
            },
            .onFailure = [this](std::exception_ptr error) -> asio::awaitable<void> {
                failures.push_back(error);
                co_return;
            },
            .openStream = [this](olvista::QUICStreamHeader header) -> asio::awaitable<QUICTransferStream> {
                openedHeaders.push_back(header);
                opened.push_back(std::make_shared<RecordedStream>());
                co_return recordingStream(opened.back());
            },
            .channelIdentities = identities,
            .datagramTransport = anyDatagrams ? std::optional(datagrams.transport()) : std::nullopt,
            .clock = manual.clock(),
            .usesVideoDatagrams = videoDatagrams,
            .usesAudioDatagrams = audioDatagrams&& audioCodec,
            .selectedFeatures = features,
            .surfaceEpochRegistry =
                olvista::QUICVideoSurfaceEpochRegistry::make(sessionIdentifier, generation),
            .registry = registry,
            .videoSender =
                olvista::QUICVideoConfigurationSender(generation, olvista::QUICMediaSurface::display, nullptr,
                                                      olvista::control_message::VideoCodec::hevc),
            .videoReceiver =
                olvista::QUICVideoConfigurationReceiver(generation, olvista::QUICMediaSurface::display,
                                                        nullptr, olvista::control_message::VideoCodec::hevc),
            .audioSender = audioCodec ? std::optional(olvista::QUICAudioConfigurationSender(
                                            generation, olvista::SystemAudioCodec::linearPCMInt16))
                                      : std::nullopt,
            .configurationCallerWait = QUICMediaConnection::defaultConfigurationCallerWait,
        };
    }

    // By default, configuration and frame handlers throw `unexpectedControl`, so media arriving at
    // a non-receiving owner surfaces as a failure; with `receives` they record instead. The
    // `co_return` after the throw makes `refuse` a coroutine, so the throw happens when the
    // awaitable runs.
    QUICMediaConnection::Handlers handlers() {
        QUICMediaConnection::Handlers result;
        auto refuse = [](auto) -> asio::awaitable<void> {
            throw QUICMediaConnectionError(QUICMediaConnectionError::Code::unexpectedControl);
            co_return;
        };
        result.onVideoConfiguration = refuse;
        result.onAudioConfiguration = refuse;
        result.onVideo = refuse;
        result.onAudio = refuse;
        result.onAudioPlaybackReset = [this]() -> asio::awaitable<void> {
            ++playbackResets;
            co_return;
        };
        if (receives) {
            result.onVideoConfiguration =
                [this](olvista::control_message::StreamConfig config) -> asio::awaitable<void> {
                appliedVideo.push_back(std::move(config));
                co_return;
            };
            result.onAudioConfiguration =
                [this](olvista::QUICAudioConfiguration config) -> asio::awaitable<void> {
                appliedAudio.push_back(config);
                co_return;
            };
            result.onVideo = [this](olvista::VideoFramePayload frame) -> asio::awaitable<void> {
                // Same gate copy as for control sends, so a test can hold the delivery of a frame.
                if (auto gate = videoHandlerGate) {
                    co_await gate->wait();
                }
                deliveredVideo.push_back(std::move(frame));
            };
            result.onAudio = [this](olvista::AudioFramePayload frame) -> asio::awaitable<void> {
                deliveredAudio.push_back(std::move(frame));
                co_return;
            };
        }
        result.onVideoReady = [this]() -> asio::awaitable<void> {
            ++videoReadyCount;
            co_return;
        };
        result.onVideoFeedback = [this](QUICVideoDatagramFeedbackEvent event) -> asio::awaitable<void> {
            feedback.push_back(event);
            co_return;
        };
        result.onInboundDatagram = []() -> asio::awaitable<void> { co_return; };
        return result;
    }

    // Passing start false lets a test call `start` itself; the ASSERT returns only from this
    // helper.
    void makeMedia(bool videoDatagrams, bool start = true) {
        media = QUICMediaConnection::make(context.get_executor(), configuration(videoDatagrams));
        if (start) {
            auto started = run(media->start(handlers()));
            ASSERT_FALSE(started->error);
        }
    }

    template <class T>
    std::shared_ptr<Launched<T>> run(asio::awaitable<T> operation) {
        auto launched = launch(context, std::move(operation));
        settle(context);
        return launched;
    }

    // Announces a configuration and returns the caller's run and the announced epoch.
    std::pair<std::shared_ptr<Launched<void>>, std::uint64_t> configure(std::int64_t width = 1920) {
        auto call = run(media->configureVideo(streamConfig(width), std::nullopt));
        const auto* proposal =
            controls.empty() ? nullptr : std::get_if<olvista::QUICVideoConfiguration>(&controls.back().value);
        return {call, proposal ? proposal->epoch() : 0};
    }

    // Delivers an acknowledgment for `epoch` on the display surface unless another surface is
    // given.
    std::shared_ptr<Launched<bool>> acknowledge(std::uint64_t epoch,
                                                std::uint32_t surface = olvista::QUICMediaSurface::display) {
        return run(media->receive(olvista::QUICControlMessage{
            olvista::QUICControlMessage::VideoConfigurationAcknowledgment{epoch, surface}}));
    }

    // Configured, acknowledged and flowing after one keyframe.
    std::uint64_t configureAndAcknowledge() {
        auto [call, epoch] = configure();
        EXPECT_NE(epoch, 0u);
        auto ack = acknowledge(epoch);
        EXPECT_TRUE(ack->done && !ack->error);
        EXPECT_TRUE(call->done && !call->error);
        return epoch;
    }

    // Settles first so pending work arms its timers at the old time, moves the clock, then settles
    // again to run whatever fired.
    void advance(std::chrono::nanoseconds step) {
        settle(context);
        manual.advance(step);
        settle(context);
    }

    // Closes the connection, then settles repeatedly so work that the close left behind finishes
    // before the context is destroyed.
    void TearDown() override {
        if (media) {
            run(media->close());
        }
        for (int i = 0; i < 10; ++i) {
            settle(context);
        }
    }
};

template <class E>
std::optional<typename E::Code> errorCode(const std::exception_ptr& error) {
    return codeOf<E>(error);
}

// The same lookup for `QUICMediaConnectionError`.
inline std::optional<QUICMediaConnectionError::Code> mediaCode(const std::exception_ptr& error) {
    return codeOf<QUICMediaConnectionError>(error);
}

}  // namespace kestrand::testing
