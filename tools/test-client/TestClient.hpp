#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "olvista/core/PairingCredential.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/messages/InputEvent.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICVideoConfigurationReceiver.hpp"
#include "olvista/quic-media/QUICVideoDatagramDelivery.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"
#include "olvista/quic-session/QUICDirectAdmissionResponse.hpp"
#include "olvista/quic-session/QUICHostHello.hpp"
#include "olvista/quic-session/QUICInteractiveSession.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"
#include "platform/async/AsyncQueue.hpp"
#include "platform/async/Task.hpp"
#include "platform/network/NetError.hpp"
#include "platform/quic/QuicConnection.hpp"
#include "tools/test-client/ConnectBound.hpp"
#include "tools/test-client/DecodedFrame.hpp"
#include "tools/test-client/VideoFrameDecoder.hpp"

namespace testclient {

// The SHA-256 of a DER certificate's SubjectPublicKeyInfo: the transport key digest the host
// signs in its admission answers. Nothing for a certificate that does not parse.
std::optional<std::array<std::uint8_t, 32>> certificateKeySHA256(std::span<const std::uint8_t> der);

// Why a connection attempt or a session failed, with the host's termination when it sent one.
struct TestClientError : std::runtime_error {
    enum class Code {
        invalidCredential,
        connectionFailed,
        admissionFailed,
        refused,
        transportKeyMismatch,
        handshakeFailed,
        sessionEnded,
    };
    TestClientError(Code code, std::string text, std::optional<olvista::Termination> termination = {})
        : std::runtime_error(std::move(text)), code(code), termination(std::move(termination)) {}
    Code code;
    std::optional<olvista::Termination> termination;
};

struct TestClientOptions {
    // What the client offers to decode, in preference order.
    std::vector<olvista::control_message::VideoCodec> videoCodecs{olvista::control_message::VideoCodec::h264,
                                                                  olvista::control_message::VideoCodec::hevc};
    // Offer "quic-video-datagrams"; without it video comes as records of a reliable stream.
    bool offersVideoDatagrams = true;
    // Further features to offer (their dependencies are added).
    std::vector<std::string> extraFeatures;
    olvista::QUICSessionPolicy policy{};
    // The SHA-256 of the host's TLS SubjectPublicKeyInfo, when the client already knows it (from the
    // service record); checked during the TLS handshake. Either way the digest the host signs in its
    // grant must match the key the TLS connection presented.
    std::optional<std::array<std::uint8_t, 32>> transportKeySHA256;
    // Answer the host's pings with pongs.
    bool answersPings = true;
    // Send nothing by itself once the session is up: no pongs, acknowledgments, receipts or keyframe
    // requests (what the host sees of a client that went silent). Calls of the caller still go out.
    bool staysSilent = false;
    // Apply and acknowledge each new video configuration as soon as it arrives.
    bool acknowledgesConfigurations = true;
    // Decode received frames; off for clients that only count bytes.
    bool decodesVideo = true;
    // Monotonic nanoseconds for the datagram delivery's deadlines; the steady clock when empty.
    std::function<std::uint64_t()> now;
    // Drops an incoming media datagram when it returns true (loss injection for tests).
    std::function<bool(const std::vector<std::uint8_t>&)> dropsDatagram;
    // How long connect (or requestIdentity) goes on, from its start to its end, whichever step it is
    // in: the QUIC handshake, the admission answer or the session handshake. Past it the attempt
    // fails: with connectionFailed while the host has not answered the admission request (the QUIC
    // handshake or the answer itself), with handshakeFailed in the session handshake.
    std::chrono::milliseconds connectTimeout{10'000};
    // The address to connect from (one of the many loopback addresses, say); the any-address of the
    // host's family when empty.
    std::optional<std::string> localAddress;
};

// What the client observed of its session, for checks and benchmarks.
struct TestClientStatistics {
    std::uint64_t datagramsReceived = 0;
    std::uint64_t datagramsDropped = 0;
    std::uint64_t mediaBytesReceived = 0;
    std::uint64_t framesReceived = 0;
    std::uint64_t framesDecoded = 0;
    // Frames the decoder refused, or delta frames that came while a keyframe was owed.
    std::uint64_t framesRefused = 0;
    std::uint64_t keyframesReceived = 0;
    std::uint64_t keyframeRequestsSent = 0;
    std::uint64_t receiptsSent = 0;
    std::uint64_t lostFrames = 0;
    // Milestones on the client's clock (nanoseconds; 0 until reached): connect called, QUIC and TLS
    // ready, admission answered, session handshake verified, first frame decoded.
    std::uint64_t connectStartedAt = 0;
    std::uint64_t transportReadyAt = 0;
    std::uint64_t admittedAt = 0;
    std::uint64_t authenticatedAt = 0;
    std::uint64_t firstFrameAt = 0;
};

// A client of the host's direct QUIC service, for tests and the demo: admission with a pairing
// credential, the session handshake, control messages both ways, video over datagrams or a reliable
// stream with receipts and keyframe requests, decoding, and input. Every call runs on the executor
// the client was connected on.
class TestClient : public std::enable_shared_from_this<TestClient> {
public:
    using VideoCodec = olvista::control_message::VideoCodec;

    // Asks only for the host's signed transport identity, then closes the connection. Bounded by the
    // options' connectTimeout as connect is.
    static asio::awaitable<olvista::QUICDirectAdmissionResponse> requestIdentity(
        asio::any_io_executor executor, asio::ip::udp::endpoint endpoint,
        const olvista::PairingCredential& credential, TestClientOptions options = {});

    // The credential must outlive the call. Connects, is admitted and completes the session handshake. Throws
    // TestClientError; a refusal carries the host's termination.
    static asio::awaitable<std::shared_ptr<TestClient>> connect(asio::any_io_executor executor,
                                                                asio::ip::udp::endpoint endpoint,
                                                                const olvista::PairingCredential& credential,
                                                                TestClientOptions options = {});

    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    const olvista::QUICHostHello& negotiatedHello() const { return session_->negotiatedHello(); }
    VideoCodec selectedCodec() const { return negotiatedHello().selectedCodec(); }
    bool usesVideoDatagrams() const { return usesVideoDatagrams_; }
    const olvista::UUID& sessionIdentifier() const { return session_->sessionIdentifier(); }

    // Control messages from the host other than the media bodies, in arrival order; nothing once the
    // session has ended and every message was taken.
    asio::awaitable<std::optional<olvista::QUICControlMessage>> nextControlMessage();
    std::optional<olvista::QUICControlMessage> tryNextControlMessage() { return controlMessages_.tryPop(); }

    // Video configurations as announced, each with its epoch; nothing once the session ended.
    asio::awaitable<std::optional<olvista::QUICVideoConfiguration>> nextVideoConfiguration();
    // The configuration whose frames are being delivered, once one was applied.
    std::optional<olvista::QUICVideoConfiguration> activeVideoConfiguration() const;
    // Applies and acknowledges the announced configuration of `epoch` (for clients that do not do
    // it by themselves).
    asio::awaitable<void> acknowledgeConfiguration(std::uint64_t epoch);

    // Decoded frames in order; nothing once the session ended.
    asio::awaitable<std::optional<DecodedFrame>> nextFrame();
    std::optional<DecodedFrame> tryNextFrame() { return frames_.tryPop(); }

    asio::awaitable<void> requestKeyframe();
    asio::awaitable<void> sendInput(olvista::InputEvent event);
    // Presses and releases each character of `text` as a person types it.
    asio::awaitable<void> typeText(std::string text);
    asio::awaitable<void> keyDown(std::uint16_t keyCode, std::uint32_t modifiers = 0);
    asio::awaitable<void> keyUp(std::uint16_t keyCode, std::uint32_t modifiers = 0);
    asio::awaitable<void> pointerMove(double x, double y);
    asio::awaitable<void> click(
        double x, double y,
        olvista::InputEvent::MouseButtonType button = olvista::InputEvent::MouseButtonType::left);
    asio::awaitable<void> ping(std::uint64_t identifier);
    // Any control message, as it is.
    asio::awaitable<void> send(olvista::QUICControlMessage message);
    // Opens a transfer stream of this session for `operationIdentifier`, as the side that sends a
    // transfer's data does, and writes its header and then `byteCount` bytes. Returns why the host
    // refused the stream (the error the writes ended with), or none once the host took every byte.
    // Writes beyond the host's stream window complete only while the host reads them.
    asio::awaitable<std::optional<std::string>> sendOnTransferStream(olvista::UUID operationIdentifier,
                                                                     std::size_t byteCount);
    // Sends `message` again and again, each as soon as the one before has left the queue, until the
    // host closes the session or it ends: a client busy sending that has not yet read that its
    // session is over. `sent` counts them as they go.
    asio::awaitable<void> sendRepeatedly(olvista::QUICControlMessage message,
                                         std::shared_ptr<std::size_t> sent);

    // Starts the close handshake with `termination` and waits (at most `timeout`) for the host's
    // acknowledgment, then ends the connection.
    asio::awaitable<void> close(olvista::Termination termination,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(2'000));
    // Ends the connection at once, without a close handshake.
    void abort();

    // The termination the host closed the session with, once it did.
    const std::optional<olvista::Termination>& observedTermination() const { return termination_; }
    // Waits until the session ends; returns the host's termination if it sent one.
    asio::awaitable<std::optional<olvista::Termination>> ended();
    bool hasEnded() const { return ended_; }
    // Why the session ended locally (a protocol error, the connection closing), if it did.
    const std::string& endReason() const { return endReason_; }

    const TestClientStatistics& statistics() const { return statistics_; }
    // Runs the datagram delivery's deadlines at the current time (the client does this on a timer
    // too); for tests on a manual clock.
    asio::awaitable<void> runDeliveryDeadlines();

private:
    struct Admitted;
    TestClient(asio::any_io_executor executor, TestClientOptions options);

    static asio::awaitable<std::shared_ptr<platform::QuicConnection>> open(
        asio::any_io_executor executor, asio::ip::udp::endpoint endpoint, const TestClientOptions& options,
        std::shared_ptr<std::optional<std::array<std::uint8_t, 32>>> presentedKey, ConnectBound& bound);
    static asio::awaitable<olvista::QUICDirectAdmissionResponse> admit(
        std::shared_ptr<platform::QuicConnection> connection, const olvista::PairingCredential& credential,
        olvista::QUICDirectAdmissionKind kind, const TestClientOptions& options);
    asio::awaitable<void> handshake(const olvista::PairingCredential& credential,
                                    const olvista::QUICDirectAdmissionGrant& grant);
    void startSession();

    std::uint64_t now() const;
    void enqueue(const olvista::QUICControlMessage& message);
    // A message the client sends by itself (answers, acknowledgments, feedback).
    void enqueueAutomatic(const olvista::QUICControlMessage& message);
    asio::awaitable<void> writeLoop();
    asio::awaitable<void> readInteractive();
    asio::awaitable<void> acceptStreams();
    bool isTeardownAfterOwnClose(const platform::NetError& error) const;
    asio::awaitable<void> readStream(std::shared_ptr<platform::QuicStream> stream);
    asio::awaitable<void> readVideoStream(std::shared_ptr<platform::QuicStream> stream,
                                          const olvista::QUICStreamHeader& header);
    asio::awaitable<void> readLaneStream(std::shared_ptr<platform::QuicStream> stream,
                                         const olvista::QUICStreamHeader& header);
    asio::awaitable<void> receiveDatagrams();
    asio::awaitable<void> deadlineLoop();

    void handle(olvista::QUICControlMessage message);
    void apply(const olvista::QUICVideoConfiguration& configuration);
    void handleDelivery(const olvista::QUICVideoDatagramDeliveryResult& result);
    void deliverFrame(const olvista::VideoFramePayload& frame, std::uint64_t epoch);
    void armDeadline();
    void end(std::string reason);

    asio::any_io_executor executor_;
    TestClientOptions options_;
    std::shared_ptr<platform::QuicConnection> connection_;
    std::shared_ptr<platform::QuicStream> interactive_;
    std::optional<olvista::QUICInteractiveSession> session_;
    std::optional<olvista::QUICReliableChannelRegistry> mediaRegistry_;
    std::uint64_t generation_ = 1;
    bool usesVideoDatagrams_ = false;
    olvista::QUICDatagramLimits limits_;

    std::optional<olvista::QUICVideoConfigurationReceiver> videoReceiver_;
    std::optional<olvista::QUICVideoDatagramDelivery> delivery_;
    std::unique_ptr<VideoFrameDecoder> decoder_;
    bool needsKeyframe_ = true;

    platform::AsyncQueue<std::vector<std::uint8_t>> outgoing_;
    platform::AsyncQueue<olvista::QUICControlMessage> controlMessages_;
    platform::AsyncQueue<olvista::QUICVideoConfiguration> configurations_;
    platform::AsyncQueue<DecodedFrame> frames_;
    std::vector<std::shared_ptr<platform::Waiter<void>>> closeAckWaiters_;
    std::vector<std::shared_ptr<platform::Waiter<void>>> endWaiters_;
    std::optional<std::uint64_t> pendingClose_;
    std::uint64_t nextCloseIdentifier_ = 1;

    std::optional<olvista::Termination> termination_;
    bool ended_ = false;
    std::string endReason_;
    TestClientStatistics statistics_;
    std::vector<platform::Task<void>> tasks_;
    platform::Task<void> writer_;
    asio::steady_timer deadline_;
    bool deadlineArmed_ = false;
};

}  // namespace testclient
