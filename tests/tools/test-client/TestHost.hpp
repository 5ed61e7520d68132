/*
 * Runs a scripted host for the test client over loopback QUIC: `Pairing` supplies the host signing
 * key and a signed client credential, and `encodeFrames` produces real encoded pictures plus their
 * parameter sets. `listen` starts the listener, and each accepted connection gets its own `serve`
 * task. That task decodes the admission request, answers it, then drives the framed handshake on
 * the client's next stream. Once the handshake completes, it publishes `connection`, `interactive`
 * and `session`, sets `established`, and pumps decoded client messages into `received`. Tests call
 * the send helpers only after `established` is true; the destructor cancels everything and polls
 * so the cancelled coroutines finish.
 */
#pragma once

// The host halves of the protocol assembled on a loopback QUIC listener: direct admission, the
// framed session handshake, the interactive session, and video sent as media datagrams or records of
// a reliable stream. Enough of a host to drive the test client; every step can be inspected.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "olvista/core/Base64.hpp"
#include "olvista/core/HostPublicIdentity.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/core/SecureIdentifier.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHostExchange.hpp"
#include "olvista/quic-session/QUICFramedHandshake.hpp"
#include "olvista/quic-session/QUICHostHandshake.hpp"
#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICSessionAuthentication.hpp"
#include "olvista/quic-session/QUICTransportBinding.hpp"
#include "platform/async/AsyncQueue.hpp"
#include "platform/async/Task.hpp"
#include "platform/crypto/P256SigningKey.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/encoder/LibavEncoderSession.hpp"
#include "platform/quic/QuicListener.hpp"
#include "platform/quic/TlsIdentity.hpp"
#include "tests/platform/quic/QuicTestSupport.hpp"
#include "tools/test-client/TestClient.hpp"

namespace testclient::testing {

using Bytes = std::vector<std::uint8_t>;
using olvista::QUICControlMessage;

// Fills a vector of `count` bytes from the platform's secure random source; used for identifiers,
// secrets and the random fields of admission replies.
inline Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    platform::SecureRandom::fillBytes(bytes);
    return bytes;
}

// A host identity key and a client's credential signed with it.
struct Pairing {
    platform::P256SigningKey hostKey = platform::P256SigningKey::generate();
    olvista::PairingCredential credential;

    // The fields are filled in order and the signature is computed last, once every other field
    // has its value.
    Pairing() {
        const auto x963 = hostKey.publicKey().x963();
        credential.hostName = "Login Host";
        credential.hostPublicKey.assign(x963.begin(), x963.end());
        // The identifier is derived from the public key bytes just assigned, so it always matches
        // `hostPublicKey`.
        credential.hostIdentifier = olvista::HostPublicIdentity::identifier(credential.hostPublicKey);
        credential.clientName = "Test Client";
        // Each `Pairing` gets a fresh client identifier: the "bc1_" prefix followed by 32 random
        // bytes in URL-safe Base64.
        credential.clientIdentifier = "bc1_" + olvista::Base64URL::encode(randomBytes(32));
        credential.sharedSecret = platform::SecureBytes(randomBytes(32));
        credential.issuedAt = olvista::Date{};
        credential.signature = hostKey.sign(credential.signingPayload().view());
    }
};

// One frame encoded ahead of time: a dark picture with a bright square at `square`.
struct EncodedFrame {
    Bytes data;
    bool isKeyframe = false;
    std::uint64_t presentationTimestamp = 0;
};

constexpr int frameWidth = 160;
constexpr int frameHeight = 96;

// Encodes `count` frames one at a time and writes the session's parameter sets into
// `parameterSets`. Each frame's square sits 8 pixels further right than the last: frame 2 covers x
// 16 to 47 and y 32 to 63.
inline std::vector<EncodedFrame> encodeFrames(int count, std::vector<Bytes>& parameterSets,
                                              platform::EncoderCodec codec = platform::EncoderCodec::h264) {
    // Starts as -1 and is overwritten by `create`; only the returned session is checked.
    platform::EncoderStatus status = -1;
    auto session = platform::LibavEncoderSession::create(codec, frameWidth, frameHeight, status);
    EXPECT_TRUE(session);
    session->setProperty(platform::EncoderProperty::realTime, true);
    session->setProperty(platform::EncoderProperty::averageBitRate, std::int64_t{2'000'000});
    session->setProperty(platform::EncoderProperty::expectedFrameRate, std::int64_t{30});
    session->setProperty(platform::EncoderProperty::allowFrameReordering, false);
    EXPECT_EQ(session->prepare(), 0);
    // Read after `prepare`, so the caller gets the parameter sets the encoder will actually use;
    // tests pass them to `sendConfiguration`.
    parameterSets = session->currentParameterSets();
    std::vector<EncodedFrame> frames;
    for (int index = 0; index < count; ++index) {
        auto picture = platform::makeOwnedVideoFrame(
            frameWidth, frameHeight,
            [index](std::uint8_t* luma, int stride, std::uint8_t* chroma, int chromaStride) {
                for (int y = 0; y < frameHeight; ++y) {
                    for (int x = 0; x < frameWidth; ++x) {
                        const bool inside = x >= index * 8 && x < index * 8 + 32 && y >= 32 && y < 64;
                        luma[y * stride + x] = inside ? 220 : 40;
                    }
                }
                // Writes 48 rows (half the height) of 160 bytes, all 128, the neutral chroma
                // value, so the picture has no colour.
                for (int y = 0; y < frameHeight / 2; ++y) {
                    for (int x = 0; x < frameWidth; ++x) {
                        chroma[y * chromaStride + x] = 128;
                    }
                }
            });
        std::promise<EncodedFrame> promise;
        auto future = promise.get_future();
        // Frames are spaced 33,333,333 ns apart from a base of one second. For example, index 2
        // gives 1,000,000,000 + 66,666,666 = 1,066,666,666, which is also the duration passed for
        // each frame.
        const std::uint64_t timestamp = 1'000'000'000ULL + static_cast<std::uint64_t>(index) * 33'333'333ULL;
        // The flag argument is true only for index 0. The callback fulfils the promise even when
        // no sample arrives, in which case the frame has empty data and is not a keyframe.
        session->encode(
            std::move(picture), static_cast<std::int64_t>(timestamp), 33'333'333, index == 0,
            [&promise, timestamp](platform::EncoderStatus, std::optional<platform::EncodedSample> sample) {
                EncodedFrame frame;
                if (sample) {
                    frame.data = std::move(sample->data);
                    // A sample whose `notSync` is absent counts as a keyframe; only an explicit
                    // true marks it as a non-keyframe.
                    frame.isKeyframe = !sample->notSync.value_or(false);
                }
                frame.presentationTimestamp = timestamp;
                promise.set_value(std::move(frame));
            });
        // Waits up to ten seconds per frame and records a test failure if the result is not ready
        // by then.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        frames.push_back(future.get());
    }
    return frames;
}

// The host side: admission, handshake and then a scripted session run by the test.
struct TestHost {
    asio::io_context& context;
    Pairing& pairing;
    platform::testing::Certificate certificate = platform::testing::makeCertificate();
    // SHA-256 of the certificate's key, taken from the DER. The same 32 bytes are sent as the
    // transport key in identity and grant replies and in the handshake's transport binding.
    std::array<std::uint8_t, 32> transportKey = *certificateKeySHA256(certificate.der);
    std::shared_ptr<platform::QuicListener> listener;
    platform::Task<void> listenerTask;
    std::vector<std::shared_ptr<platform::QuicConnection>> connections;
    std::vector<platform::Task<void>> tasks;

    // What the host does with an admission request.
    std::optional<olvista::Termination> refusal;
    // After granting a session: false for a host that reads the client's session handshake and
    // never answers it.
    bool answersSessionHandshake = true;
    bool supportsVideoDatagrams = true;
    // The loopback address the listener binds.
    std::string address = "::1";
    // Each message here is encoded with the new session and appended to the handshake completion,
    // so it leaves in the same write.
    std::vector<QUICControlMessage> messagesWithCompletion;
    // Passed to the framed handshake and to every session `encode` and `receive` call.
    static constexpr std::uint64_t generation = 5;
    // Used in identity replies, grants and the transport binding alike.
    static constexpr std::uint64_t transportKeyGeneration = 2;
    // Appears in both the grant and the transport binding.
    static constexpr std::uint64_t listenerGeneration = 3;
    olvista::UUID sessionIdentifier = *olvista::UUID::parse("6A0C44B3-1F0E-4F55-9C7E-2B0E7F1D9A41");

    // The established session.
    std::shared_ptr<platform::QuicConnection> connection;
    // Set together with `connection` and `session` only after the completion is written; the send
    // helpers dereference them without checks.
    std::shared_ptr<platform::QuicStream> interactive;
    std::optional<olvista::QUICInteractiveSession> session;
    std::optional<olvista::QUICDirectAdmissionRequest> admissionRequest;
    // Filled by `serve` with each decoded client message. `finish` is called when `serve` reaches
    // its end or catches an exception; the early `co_return` paths leave the queue open.
    platform::AsyncQueue<QUICControlMessage> received;
    bool established = false;
    // Holds the text of the exception that ended `serve`, and stays empty otherwise.
    std::string failure;

    // Sending video over a reliable stream.
    std::shared_ptr<platform::QuicStream> videoStream;
    std::optional<olvista::QUICReliableRecordEncoder> videoEncoder;
    // Counts only datagrams actually sent; fragments skipped by `sendFrameAsDatagrams` are not
    // counted.
    std::uint64_t datagramsSent = 0;

    TestHost(asio::io_context& io, Pairing& paired) : context(io), pairing(paired) {}

    // Tasks, connections and the listener are cancelled first. Then `restart` clears the context's
    // stopped state so `poll` can run the cancelled coroutines' pending handlers while the members
    // they use still exist.
    ~TestHost() {
        for (auto& task : tasks) {
            task.cancel();
        }
        for (auto& each : connections) {
            each->cancel();
        }
        if (listener) {
            listener->cancel();
        }
        listenerTask.cancel();
        context.restart();
        context.poll();
    }

    // Valid only after `listen`: it dereferences `listener` and the port it reports.
    asio::ip::udp::endpoint endpoint() const {
        return asio::ip::udp::endpoint(asio::ip::make_address(address), *listener->port());
    }

    void listen() {
        platform::ListenerParameters parameters;
        parameters.quic = platform::testing::testOptions();
        // Datagram frames up to 65,535 bytes are allowed. Flow control is raised to 16 MiB per
        // connection and 4 MiB per remote-opened bidirectional stream, so whole encoded frames fit
        // without waiting for credit.
        parameters.quic.maxDatagramFrameSize = 65'535;
        parameters.quic.initialMaxData = 16 * 1'048'576;
        parameters.quic.initialMaxStreamDataBidirectionalRemote = 4 * 1'048'576;
        parameters.identity = platform::TlsIdentity::make(certificate.der, certificate.keyDer);
        parameters.restrictions.peerToPeerIncluded = true;
        parameters.localAddress = address;
        listener = platform::QuicListener::make(context.get_executor(), std::move(parameters));
        // Each accepted connection is started and kept in `connections`, and its `serve` task is
        // stored in `tasks`, so the destructor can cancel both.
        listenerTask = platform::Task<void>::start(
            context, listener->run(
                         [this](std::shared_ptr<platform::QuicConnection> accepted) -> asio::awaitable<void> {
                             accepted->start();
                             connections.push_back(accepted);
                             tasks.push_back(platform::Task<void>::start(context, serve(this, accepted)));
                             co_return;
                         }));
    }

    // Captures `this`, so the returned signer must not outlive the host; it signs with the
    // pairing's host key.
    olvista::QUICHostHandshake::IdentitySigner signer() const {
        return [this](std::span<const std::uint8_t> payload) { return pairing.hostKey.sign(payload); };
    }

    // Derives 32 bytes of keying material from the connection under `label`, with a context built
    // from `identifier`. It returns an empty vector when the export yields nothing.
    static Bytes exporter(const platform::QuicConnection& connection, std::string_view label,
                          const olvista::UUID& identifier) {
        const auto context = olvista::QUICSessionAuthentication::exporterContext(identifier);
        auto secret = connection.exportKeyingMaterial(label, context, 32);
        return secret ? Bytes(secret->view().begin(), secret->view().end()) : Bytes{};
    }

    // Asks for between 1 byte and the bytes still missing. For example, with count 10 and 4 bytes
    // already read, the next request asks for up to 6. A stream that ends before `count` bytes
    // have arrived throws; one that ends exactly at `count` does not.
    static asio::awaitable<Bytes> readExactly(platform::QuicStream& stream, std::size_t count) {
        Bytes bytes;
        while (bytes.size() < count) {
            auto chunk = co_await stream.receive(1, count - bytes.size());
            bytes.insert(bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
            if (chunk.isComplete && bytes.size() < count) {
                throw std::runtime_error("stream ended early");
            }
        }
        co_return bytes;
    }

    // Static with a raw `self`, so the `TestHost` must outlive the task; the destructor cancels it
    // first.
    static asio::awaitable<void> serve(TestHost* self, std::shared_ptr<platform::QuicConnection> accepted) {
        try {
            co_await accepted->ready();
            auto admission = co_await accepted->acceptStream();
            const auto headerBytes =
                co_await readExactly(*admission, olvista::QUICDirectAdmissionHeader::byteCount);
            const auto header = olvista::QUICDirectAdmissionHeader::decode(headerBytes);
            const auto body = co_await readExactly(*admission, header.bodyByteCount());
            auto request = olvista::QUICDirectAdmissionRequest::decode(header, body);
            self->admissionRequest = request;
            olvista::QUICDirectAdmissionHostExchange::Credentials credentials;
            // The only known client is the pairing's; its shared secret is copied into the
            // exchange's credential map.
            credentials.emplace(self->pairing.credential.clientIdentifier,
                                platform::SecureBytes(self->pairing.credential.sharedSecret.view()));
            const auto admissionExporter =
                exporter(*accepted, olvista::ProtocolIdentifiers::QUIC::admissionExporterLabel,
                         request.requestIdentifier());
            olvista::QUICDirectAdmissionHostExchange exchange(
                request, self->pairing.credential.hostIdentifier, olvista::QUICEndpointRole::lockedAccess,
                admissionExporter, credentials);
            const Bytes key(self->transportKey.begin(), self->transportKey.end());
            // Identity requests are answered with the host's identity and nothing more, so
            // `refusal` and the session handshake apply only to other request kinds.
            if (request.kind() == olvista::QUICDirectAdmissionKind::identity) {
                co_await admission->send(
                    exchange.identity(olvista::QUICDirectAdmissionIdentity(
                                          key, transportKeyGeneration,
                                          olvista::QUICEndpointRole::lockedAccess, randomBytes(32)),
                                      self->signer()),
                    true);
                co_return;
            }
            // When `refusal` is set, every non-identity request is refused with that termination
            // and the connection goes no further.
            if (self->refusal) {
                co_await admission->send(exchange.refusal(*self->refusal, self->signer()), true);
                co_return;
            }
            co_await admission->send(
                exchange.grant(olvista::QUICDirectAdmissionGrant(self->sessionIdentifier, listenerGeneration,
                                                                 key, transportKeyGeneration,
                                                                 olvista::QUICEndpointRole::lockedAccess,
                                                                 request.policy(), randomBytes(32)),
                               self->signer()),
                true);

            // The session handshake runs on the next stream the client opens after receiving the
            // grant.
            auto stream = co_await accepted->acceptStream();
            // In this mode the host drains whatever the client sends and returns once the client
            // ends the stream, never replying.
            while (!self->answersSessionHandshake) {
                if ((co_await stream->receive(1, 65'536)).isComplete) {
                    co_return;
                }
            }
            std::vector<std::string> features{std::string(olvista::ProtocolFeature::quicDirectAdmission)};
            if (self->supportsVideoDatagrams) {
                features.emplace_back(olvista::ProtocolFeature::quicVideoDatagrams);
            }
            // Canonicalized before being handed to the handshake, so the order features were added
            // in does not matter.
            features = olvista::ProtocolFeature::canonicalized(features);
            olvista::QUICTransportBinding binding(
                self->pairing.credential.hostIdentifier, self->pairing.credential.hostPublicKey, key,
                transportKeyGeneration, listenerGeneration, olvista::QUICEndpointRole::lockedAccess);
            auto credential =
                std::make_shared<platform::SecureBytes>(self->pairing.credential.sharedSecret.view());
            // The host offers only H.264. The credential lookup ignores the identifier it is given
            // and always returns a copy of the pairing's shared secret, and the random source
            // yields 32 fresh bytes on each call.
            olvista::QUICHostHandshake hostHandshake(
                self->sessionIdentifier, exchange.clientIdentifier(),
                olvista::QUICHandshakePurpose::normalSession, request.policy(), std::move(binding),
                platform::SecureBytes(exporter(*accepted,
                                               olvista::ProtocolIdentifiers::QUIC::sessionExporterLabel,
                                               self->sessionIdentifier)),
                generation, {olvista::control_message::VideoCodec::h264}, {}, features,
                [credential](std::string_view) {
                    return std::optional(platform::SecureBytes(credential->view()));
                },
                self->signer(), [] { return randomBytes(32); });
            olvista::QUICFramedHandshake framed(std::move(hostHandshake), self->sessionIdentifier,
                                                generation);
            framed.start();
            // Every client chunk goes to the framed handshake and each record it produces is sent
            // back immediately. The loop ends once the handshake waits for local approval, and the
            // client ending the stream first counts as a failure.
            while (!framed.awaitingLocalApproval()) {
                auto chunk = co_await stream->receive(1, 65'536);
                for (auto& bytes : framed.receiveForInteractiveSession(chunk.bytes)) {
                    co_await stream->send(std::move(bytes), false);
                }
                if (chunk.isComplete) {
                    throw std::runtime_error("the client ended the interactive stream");
                }
            }
            // The completion and the first messages leave in one write, so they reach the client
            // together with the handshake's last record.
            auto completion = framed.completeAfterLocalApproval();
            // The session is taken before the write so `messagesWithCompletion` can be encoded
            // with it and appended to the completion bytes.
            framed.hostCompletionDidSend(generation);
            self->session.emplace(framed.takeInteractiveSessionAfterAdmission(generation));
            for (const auto& message : self->messagesWithCompletion) {
                const auto bytes = self->session->encode(message, generation);
                completion.insert(completion.end(), bytes.begin(), bytes.end());
            }
            co_await stream->send(std::move(completion), false);
            // Published only after the completion has been written, so `established` being true
            // means the send helpers can use these members.
            self->connection = accepted;
            self->interactive = stream;
            self->established = true;
            while (true) {
                auto chunk = co_await stream->receive(1, 65'536);
                // One chunk may hold several messages or only part of one; `offset` advances by
                // whatever the session consumed each time.
                std::int64_t offset = 0;
                while (offset < static_cast<std::int64_t>(chunk.bytes.size())) {
                    auto result = self->session->receive(chunk.bytes, offset, generation);
                    offset += result.consumedByteCount;
                    if (result.message) {
                        self->received.push(std::move(*result.message));
                    }
                }
                if (chunk.isComplete) {
                    break;
                }
            }
        } catch (const std::exception& error) {
            // Stores the reason, and the `finish` below still wakes anyone waiting on `received`.
            self->failure = error.what();
        }
        self->received.finish();
    }

    // Requires `established`: it encodes with the live session and writes to the interactive
    // stream without ending it.
    asio::awaitable<void> send(QUICControlMessage message) {
        co_await interactive->send(session->encode(message, generation), false);
    }

    // Always declares H.264 at 160 by 96 and 30 frames per second for "display-1", with the
    // parameter sets supplied by the caller, for example those from `encodeFrames`.
    asio::awaitable<void> sendConfiguration(std::uint64_t epoch, std::vector<Bytes> parameterSets) {
        olvista::control_message::StreamConfig configuration;
        configuration.codec = olvista::control_message::VideoCodec::h264;
        configuration.width = frameWidth;
        configuration.height = frameHeight;
        configuration.framesPerSecond = 30;
        configuration.parameterSets = parameterSets;
        configuration.displayIdentifier = "display-1";
        const QUICControlMessage message{
            olvista::QUICVideoConfiguration(olvista::QUICMediaSurface::display, epoch, configuration)};
        co_await interactive->send(session->encode(message, generation), false);
    }

    // Splits one frame into datagrams and sends each in order. `skipsFragment` receives each
    // fragment's position in packetize order, counting skipped ones too, so a test can drop, say,
    // fragment 1 to leave the frame incomplete.
    asio::awaitable<void> sendFrameAsDatagrams(EncodedFrame frame, std::uint64_t epoch,
                                               std::uint64_t sequence,
                                               std::function<bool(std::size_t)> skipsFragment = {}) {
        olvista::VideoFramePayload payload{frame.presentationTimestamp, frame.isKeyframe, frame.data};
        olvista::QUICMediaFrame media;
        media.metadata = {olvista::QUICMediaKind::video,
                          sessionIdentifier,
                          olvista::QUICMediaSurface::display,
                          epoch,
                          sequence,
                          frame.presentationTimestamp,
                          frame.isKeyframe};
        media.encodedData = olvista::SharedBytes(olvista::QUICVideoPacketCodec::encode(payload));
        // The same limits and `maximum` go to both `packetize` and `encode`, so every fragment is
        // sized for the encoder that frames it.
        const auto limits =
            olvista::QUICDatagramLimits(67'108'864, 91'748'704, 8, 65'535, 131'070, 256, 150'000'000);
        // Caps each datagram payload at 1,200 bytes even when the connection allows more. For
        // example, a reported maximum of 1,350 still yields 1,200-byte fragments.
        const auto maximum = static_cast<std::int64_t>(
            std::min<std::size_t>(connection->datagrams().maximumPayloadSize(), 1'200));
        std::size_t index = 0;
        for (const auto& datagram : olvista::QUICDatagramCodec::packetize(media, maximum, limits)) {
            if (!skipsFragment || !skipsFragment(index)) {
                co_await connection->datagrams().send(
                    olvista::QUICDatagramCodec::encode(datagram, maximum, limits));
                ++datagramsSent;
            }
            ++index;
        }
    }

    // The first call opens the video stream, sends its encoded header and authorizes the record
    // encoder. Later calls reuse that stream and encoder, so every frame and epoch share one
    // stream.
    asio::awaitable<void> sendFrameOnStream(EncodedFrame frame, std::uint64_t epoch) {
        if (!videoStream) {
            videoStream = co_await connection->openStream(false);
            const olvista::QUICStreamHeader header(olvista::QUICStreamKind::video,
                                                   olvista::QUICStreamOpener::host, sessionIdentifier, 1,
                                                   olvista::UUID{});
            videoEncoder.emplace(header, olvista::QUICStreamOpener::host);
            videoEncoder->authorizeAfterAuthentication();
            // The stream header must go out before any video record, so it is sent right after the
            // stream opens.
            const auto bytes = olvista::QUICReliableStreamCodec::encode(header);
            co_await videoStream->send(Bytes(bytes.begin(), bytes.end()), false);
        }
        olvista::VideoFramePayload payload{frame.presentationTimestamp, frame.isKeyframe, frame.data};
        // Each frame becomes one video record tagged with `epoch`, and the stream is left open for
        // later frames.
        co_await videoStream->send(
            videoEncoder->encode(olvista::QUICReliableRecordKind::video,
                                 olvista::QUICVideoPacketCodec::encode(payload), epoch),
            false);
    }
};

}  // namespace testclient::testing
