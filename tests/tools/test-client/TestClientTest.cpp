#include <gtest/gtest.h>

#include "tests/tools/test-client/HoldingListener.hpp"
#include "tests/tools/test-client/TestHost.hpp"

// Read only by sanitizer builds: the encoder libraries keep a few buffers until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace testclient::testing {
namespace {

using platform::testing::runUntil;
using platform::testing::spawn;
using Kind = olvista::ControlMessageKind;

template <class T>
T await(asio::io_context& context, asio::awaitable<T> operation) {
    auto outcome = spawn(context, std::move(operation));
    EXPECT_TRUE(runUntil(
        context, [&] { return outcome->done; }, std::chrono::milliseconds(10'000)))
        << "the operation did not finish";
    if (!outcome->value) {
        ADD_FAILURE() << "the operation failed: " << outcome->otherError
                      << (outcome->netError ? outcome->netError->detail : "");
        throw std::runtime_error("operation failed");
    }
    return std::move(*outcome->value);
}

void await(asio::io_context& context, asio::awaitable<void> operation) {
    await(context, [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(operation)));
}

// The next message the host received that satisfies `wanted`; the others are skipped.
QUICControlMessage hostReceives(asio::io_context& context, TestHost& host,
                                const std::function<bool(const QUICControlMessage&)>& wanted) {
    while (true) {
        auto message = await(context, host.received.pop());
        if (!message) {
            ADD_FAILURE() << "the host's session ended: " << host.failure;
            throw std::runtime_error("host session ended");
        }
        if (wanted(*message)) {
            return std::move(*message);
        }
    }
}

const olvista::ControlMessage* control(const QUICControlMessage& message, Kind kind) {
    const auto* value = std::get_if<olvista::ControlMessage>(&message.value);
    return value != nullptr && value->kind() == kind ? value : nullptr;
}

std::function<bool(const QUICControlMessage&)> isKind(Kind kind) {
    return [kind](const QUICControlMessage& message) { return control(message, kind) != nullptr; };
}

olvista::Termination termination(olvista::TerminationCode code, olvista::RetryDisposition retry,
                                 std::optional<std::string> text) {
    return {code, retry, std::nullopt, std::move(text)};
}

// The code of the error a connection attempt fails with (-1 when it succeeds), and the host's
// termination when the error carries one.
asio::awaitable<int> failedConnection(asio::any_io_executor executor, asio::ip::udp::endpoint endpoint,
                                      const olvista::PairingCredential* credential, TestClientOptions options,
                                      std::optional<olvista::Termination>* termination) {
    try {
        auto client = co_await TestClient::connect(executor, endpoint, *credential, std::move(options));
        client->abort();
    } catch (const TestClientError& error) {
        *termination = error.termination;
        co_return static_cast<int>(error.code);
    }
    co_return -1;
}

struct ClientTest : ::testing::Test {
    asio::io_context context;
    Pairing pairing;
    TestHost host{context, pairing};
    std::vector<Bytes> parameterSets;
    std::vector<EncodedFrame> frames;

    void SetUp() override { host.listen(); }

    std::shared_ptr<TestClient> connect(TestClientOptions options = {}) {
        auto client = await(context, TestClient::connect(context.get_executor(), host.endpoint(),
                                                         pairing.credential, std::move(options)));
        EXPECT_TRUE(runUntil(context, [&] { return host.established; })) << host.failure;
        return client;
    }

    // Announces epoch 1 and waits for the client's acknowledgment.
    void configure(TestClient& client) {
        frames = encodeFrames(4, parameterSets);
        await(context, host.sendConfiguration(1, parameterSets));
        const auto announced = await(context, client.nextVideoConfiguration());
        ASSERT_TRUE(announced);
        EXPECT_EQ(announced->epoch(), 1u);
        const auto acknowledgment = hostReceives(context, host, [](const QUICControlMessage& message) {
            return std::holds_alternative<QUICControlMessage::VideoConfigurationAcknowledgment>(
                message.value);
        });
        EXPECT_EQ(
            std::get<QUICControlMessage::VideoConfigurationAcknowledgment>(acknowledgment.value),
            (QUICControlMessage::VideoConfigurationAcknowledgment{1, olvista::QUICMediaSurface::display}));
        EXPECT_TRUE(client.activeVideoConfiguration());
    }

    // The picture shows frame `index`'s square and nothing else bright.
    static void expectShows(const DecodedFrame& frame, int index) {
        ASSERT_EQ(frame.width, frameWidth);
        ASSERT_EQ(frame.height, frameHeight);
        const auto lumaAt = [&](int x, int y) {
            return frame.luma[static_cast<std::size_t>(y * frame.width + x)];
        };
        EXPECT_NEAR(lumaAt(index * 8 + 16, 48), 220, 12) << "frame " << index;
        EXPECT_NEAR(lumaAt(index * 8 + 48, 80), 40, 12) << "frame " << index;
        const auto rgb = frame.rgb();
        const std::size_t inside = (48u * frameWidth + static_cast<std::size_t>(index * 8 + 16)) * 3;
        EXPECT_NEAR(rgb[inside], 238, 14);  // video-range 220 is near full white
        EXPECT_NEAR(rgb[inside + 1], rgb[inside], 4);
    }
};

TEST_F(ClientTest, DatagramSessionDecodesFramesReceiptsThemAndCarriesInputAndClose) {
    auto client = connect();
    EXPECT_TRUE(client->usesVideoDatagrams());
    EXPECT_EQ(client->selectedCodec(), olvista::control_message::VideoCodec::h264);
    EXPECT_EQ(client->sessionIdentifier(), host.sessionIdentifier);
    ASSERT_TRUE(host.admissionRequest);
    EXPECT_EQ(host.admissionRequest->kind(), olvista::QUICDirectAdmissionKind::session);
    configure(*client);

    for (std::size_t index = 0; index < 3; ++index) {
        await(context, host.sendFrameAsDatagrams(frames[index], 1, index));
        const auto frame = await(context, client->nextFrame());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->isKeyframe, index == 0);
        EXPECT_EQ(frame->presentationTimestamp, frames[index].presentationTimestamp);
        EXPECT_EQ(frame->configurationEpoch, 1u);
        expectShows(*frame, static_cast<int>(index));
        const auto receipt = hostReceives(context, host, [](const QUICControlMessage& message) {
            return std::holds_alternative<olvista::QUICVideoFrameReceipt>(message.value);
        });
        EXPECT_EQ(std::get<olvista::QUICVideoFrameReceipt>(receipt.value),
                  olvista::QUICVideoFrameReceipt(olvista::QUICMediaSurface::display, 1, index));
    }

    await(context, client->typeText("é"));
    for (const bool pressed : {true, false}) {
        const auto key = hostReceives(context, host, isKind(Kind::inputEvent));
        const auto& event = control(key, Kind::inputEvent)->payload<Kind::inputEvent>();
        ASSERT_TRUE(event.getIf<olvista::InputEvent::Key>());
        EXPECT_EQ(event.getIf<olvista::InputEvent::Key>()->characters, std::optional<std::string>("é"));
        EXPECT_EQ(event.getIf<olvista::InputEvent::Key>()->pressed, pressed);
    }
    await(context, client->click(12, 34));
    const auto move = hostReceives(context, host, isKind(Kind::inputEvent));
    EXPECT_EQ(control(move, Kind::inputEvent)->payload<Kind::inputEvent>(),
              olvista::InputEvent(olvista::InputEvent::MouseMove{12, 34, {}}));
    for (const bool pressed : {true, false}) {
        const auto button = hostReceives(context, host, isKind(Kind::inputEvent));
        const auto* event = control(button, Kind::inputEvent)
                                ->payload<Kind::inputEvent>()
                                .getIf<olvista::InputEvent::MouseButton>();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->pressed, pressed);
        EXPECT_EQ(event->button, olvista::InputEvent::MouseButtonType::left);
        EXPECT_EQ(event->x, 12);
        EXPECT_EQ(event->y, 34);
    }

    // The client's close: the host acknowledges and the client ends.
    auto closing = spawn(context, client->close(termination(olvista::TerminationCode::normal,
                                                            olvista::RetryDisposition::doNotRetry, "done")));
    const auto close = hostReceives(context, host, isKind(Kind::close));
    const auto& payload = control(close, Kind::close)->payload<Kind::close>();
    EXPECT_EQ(payload.termination.code, olvista::TerminationCode::normal);
    EXPECT_EQ(payload.termination.diagnostic, std::optional<std::string>("done"));
    await(context, host.send({olvista::ControlMessage::make<Kind::closeAck>({payload.identifier})}));
    ASSERT_TRUE(runUntil(context, [&] { return closing->done; }));
    EXPECT_TRUE(client->hasEnded());
    const auto& statistics = client->statistics();
    EXPECT_EQ(statistics.framesRefused, 0u);
    EXPECT_EQ(statistics.receiptsSent, 3u);
    EXPECT_LE(statistics.connectStartedAt, statistics.transportReadyAt);
    EXPECT_LE(statistics.transportReadyAt, statistics.admittedAt);
    EXPECT_LE(statistics.admittedAt, statistics.authenticatedAt);
    EXPECT_LE(statistics.authenticatedAt, statistics.firstFrameAt);
}

TEST(ClientOverIPv4Test, ConnectsAndDecodesOver127001) {
    asio::io_context context;
    Pairing pairing;
    TestHost host(context, pairing);
    host.address = "127.0.0.1";
    host.listen();
    auto client =
        await(context, TestClient::connect(context.get_executor(), host.endpoint(), pairing.credential));
    ASSERT_TRUE(runUntil(context, [&] { return host.established; }));
    std::vector<Bytes> sets;
    const auto frames = encodeFrames(1, sets);
    await(context, host.sendConfiguration(1, sets));
    ASSERT_TRUE(runUntil(context, [&] { return client->activeVideoConfiguration().has_value(); }));
    hostReceives(context, host, [](const QUICControlMessage& message) {
        return std::holds_alternative<QUICControlMessage::VideoConfigurationAcknowledgment>(message.value);
    });
    await(context, host.sendFrameAsDatagrams(frames[0], 1, 0));
    const auto frame = await(context, client->nextFrame());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->isKeyframe);
    client->abort();
}

TEST_F(ClientTest, WithoutDatagramsFramesComeAsRecordsOfTheVideoStream) {
    TestClientOptions options;
    options.offersVideoDatagrams = false;
    auto client = connect(options);
    EXPECT_FALSE(client->usesVideoDatagrams());
    configure(*client);
    for (std::size_t index = 0; index < 3; ++index) {
        await(context, host.sendFrameOnStream(frames[index], 1));
        const auto frame = await(context, client->nextFrame());
        ASSERT_TRUE(frame) << client->endReason();
        EXPECT_EQ(frame->isKeyframe, index == 0);
        expectShows(*frame, static_cast<int>(index));
    }
    EXPECT_EQ(client->statistics().receiptsSent, 0u);
    EXPECT_FALSE(client->hasEnded()) << client->endReason();
    client->abort();
}

TEST_F(ClientTest, LostFragmentLeadsToAKeyframeRequestAndNoBrokenFrameIsDecoded) {
    auto clock = std::make_shared<std::uint64_t>(1'000'000'000);
    TestClientOptions options;
    options.now = [clock] { return *clock; };
    auto client = connect(options);
    configure(*client);
    await(context, host.sendFrameAsDatagrams(frames[0], 1, 0));
    ASSERT_TRUE(await(context, client->nextFrame()));
    // Frame 1 loses its first fragment; frame 2 depends on it and must not be shown.
    await(context, host.sendFrameAsDatagrams(frames[1], 1, 1, [](std::size_t index) { return index == 0; }));
    await(context, host.sendFrameAsDatagrams(frames[2], 1, 2));
    EXPECT_TRUE(
        runUntil(context, [&] { return client->statistics().datagramsReceived >= host.datagramsSent; }));

    *clock += 200'000'000;
    await(context, client->runDeliveryDeadlines());
    hostReceives(context, host, isKind(Kind::requestKeyframe));
    EXPECT_GE(client->statistics().keyframeRequestsSent, 1u);

    EncodedFrame keyframe = frames[0];
    keyframe.presentationTimestamp = 5'000'000'000;
    await(context, host.sendFrameAsDatagrams(keyframe, 1, 3));
    const auto frame = await(context, client->nextFrame());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->isKeyframe);
    EXPECT_EQ(frame->presentationTimestamp, 5'000'000'000u);
    EXPECT_FALSE(client->tryNextFrame());
    EXPECT_EQ(client->statistics().framesDecoded, 2u);
    EXPECT_EQ(client->statistics().framesRefused, 0u);
    client->abort();
}

TEST_F(ClientTest, HostPingIsAnsweredAndHostCloseIsObservedAndAcknowledged) {
    auto client = connect();
    await(context, host.send({olvista::ControlMessage::make<Kind::ping>({7})}));
    const auto pong = hostReceives(context, host, isKind(Kind::pong));
    EXPECT_EQ(control(pong, Kind::pong)->payload<Kind::pong>().identifier, 7u);
    const auto ping = await(context, client->nextControlMessage());
    ASSERT_TRUE(ping && control(*ping, Kind::ping));

    const auto stopped = termination(olvista::TerminationCode::suspended, olvista::RetryDisposition::retry,
                                     "locked host service stopped");
    await(context, host.send({olvista::ControlMessage::make<Kind::close>(
                       {3, olvista::CloseIntent::endSession, stopped})}));
    const auto acknowledgment = hostReceives(context, host, isKind(Kind::closeAck));
    EXPECT_EQ(control(acknowledgment, Kind::closeAck)->payload<Kind::closeAck>().identifier, 3u);
    EXPECT_EQ(client->observedTermination(), std::optional(stopped));
    host.connection->cancel();
    const auto observed = await(context, client->ended());
    EXPECT_EQ(observed, std::optional(stopped));
}

TEST_F(ClientTest, MessagesRightBehindTheHandshakeAreReadFirst) {
    host.messagesWithCompletion = {{olvista::ControlMessage::make<Kind::ping>({1})},
                                   {olvista::ControlMessage::make<Kind::ping>({2})}};
    auto client = connect();
    for (const std::uint64_t identifier : {1u, 2u}) {
        const auto ping = await(context, client->nextControlMessage());
        ASSERT_TRUE(ping && control(*ping, Kind::ping));
        EXPECT_EQ(control(*ping, Kind::ping)->payload<Kind::ping>().identifier, identifier);
        const auto pong = hostReceives(context, host, isKind(Kind::pong));
        EXPECT_EQ(control(pong, Kind::pong)->payload<Kind::pong>().identifier, identifier);
    }
    await(context, host.send({olvista::ControlMessage::make<Kind::ping>({3})}));
    const auto pong = hostReceives(context, host, isKind(Kind::pong));
    EXPECT_EQ(control(pong, Kind::pong)->payload<Kind::pong>().identifier, 3u);
    client->abort();
}

TEST_F(ClientTest, SilentClientSendsNothingByItself) {
    TestClientOptions options;
    options.staysSilent = true;
    auto client = connect(options);
    await(context, host.send({olvista::ControlMessage::make<Kind::ping>({9})}));
    ASSERT_TRUE(await(context, client->nextControlMessage()));
    frames = encodeFrames(1, parameterSets);
    await(context, host.sendConfiguration(1, parameterSets));
    ASSERT_TRUE(await(context, client->nextVideoConfiguration()));
    // What the caller sends still goes out; nothing (no pong, no acknowledgment) went before it.
    await(context, client->ping(10));
    const auto first = await(context, host.received.pop());
    ASSERT_TRUE(first);
    ASSERT_TRUE(control(*first, Kind::ping));
    EXPECT_EQ(control(*first, Kind::ping)->payload<Kind::ping>().identifier, 10u);
    client->abort();
}

TEST_F(ClientTest, RefusalCarriesTheHostsTermination) {
    host.refusal = termination(olvista::TerminationCode::hostBusy, olvista::RetryDisposition::retry, "busy");
    std::optional<olvista::Termination> refused;
    EXPECT_EQ(await(context, failedConnection(context.get_executor(), host.endpoint(), &pairing.credential,
                                              {}, &refused)),
              static_cast<int>(TestClientError::Code::refused));
    EXPECT_EQ(refused, host.refusal);
}

TEST_F(ClientTest, IdentityRequestReturnsTheSignedTransportKey) {
    const auto response = await(
        context, TestClient::requestIdentity(context.get_executor(), host.endpoint(), pairing.credential));
    ASSERT_TRUE(response.identity());
    EXPECT_TRUE(std::equal(host.transportKey.begin(), host.transportKey.end(),
                           response.identity()->transportPublicKeySHA256().begin()));
}

TEST_F(ClientTest, RefusesAHostWhoseCertificateIsNotTheExpectedKey) {
    TestClientOptions options;
    options.transportKeySHA256 = std::array<std::uint8_t, 32>{};
    std::optional<olvista::Termination> refused;
    EXPECT_EQ(await(context, failedConnection(context.get_executor(), host.endpoint(), &pairing.credential,
                                              options, &refused)),
              static_cast<int>(TestClientError::Code::connectionFailed));
}

TEST_F(ClientTest, ACredentialThatDoesNotVerifyIsRefusedBeforeConnecting) {
    pairing.credential.signature.back() ^= 1;
    std::optional<olvista::Termination> refused;
    EXPECT_EQ(await(context, failedConnection(context.get_executor(), host.endpoint(), &pairing.credential,
                                              {}, &refused)),
              static_cast<int>(TestClientError::Code::invalidCredential));
    EXPECT_TRUE(host.connections.empty());
}

// Where a host goes quiet, and what the client then does.
enum class QuietAt { quicHandshake, admissionAnswer, sessionHandshake };

struct TimeoutCase {
    const char* name;
    QuietAt quietAt;
    bool identityOnly;
    TestClientError::Code code;
    const char* says;
};

void PrintTo(const TimeoutCase& c, std::ostream* out) {
    *out << c.name;
}

class ConnectTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// The connect timeout bounds the attempt as a whole: a host that goes quiet at any step fails it
// once the timeout has passed, with the step named.
TEST_P(ConnectTimeoutTest, FailsOnceTheTimeoutHasPassedWhicheverStepItIsIn) {
    const auto& c = GetParam();
    asio::io_context context;
    Pairing pairing;
    // Hears the client's Initials and never answers.
    asio::ip::udp::socket deaf(context, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
    // Completes the QUIC handshake and never reads the admission request.
    HoldingListener holding(context, "::1", platform::AddressValidation::never);
    // Grants the session and never answers its handshake.
    TestHost granting(context, pairing);
    granting.answersSessionHandshake = false;
    granting.listen();
    asio::ip::udp::endpoint host;
    switch (c.quietAt) {
        case QuietAt::quicHandshake:
            host = deaf.local_endpoint();
            break;
        case QuietAt::admissionAnswer:
            host = holding.endpoint();
            break;
        case QuietAt::sessionHandshake:
            host = granting.endpoint();
            break;
    }
    constexpr auto timeout = std::chrono::milliseconds(300);
    TestClientOptions options;
    options.decodesVideo = false;
    options.connectTimeout = timeout;
    const auto began = std::chrono::steady_clock::now();
    auto attempt = [](asio::any_io_executor executor, asio::ip::udp::endpoint endpoint,
                      const olvista::PairingCredential& credential, TestClientOptions options,
                      bool identityOnly) -> asio::awaitable<std::pair<int, std::string>> {
        try {
            if (identityOnly) {
                co_await TestClient::requestIdentity(executor, endpoint, credential, std::move(options));
            } else {
                (co_await TestClient::connect(executor, endpoint, credential, std::move(options)))->abort();
            }
        } catch (const TestClientError& error) {
            co_return std::pair(static_cast<int>(error.code), std::string(error.what()));
        }
        co_return std::pair(-1, std::string());
    };
    const auto [code, text] =
        await(context, attempt(context.get_executor(), host, pairing.credential, options, c.identityOnly));
    const auto elapsed = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(code, static_cast<int>(c.code)) << text;
    EXPECT_NE(text.find("timed out after 300 ms waiting for " + std::string(c.says)), std::string::npos)
        << text;
    EXPECT_GE(elapsed, timeout);
    if (c.quietAt == QuietAt::admissionAnswer) {
        ASSERT_EQ(holding.held.size(), 1u);
        EXPECT_GT(holding.held.front()->streamBytesReceived(), 0u) << "the request went out";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectTimeoutTest,
    ::testing::Values(TimeoutCase{"quicHandshake", QuietAt::quicHandshake, false,
                                  TestClientError::Code::connectionFailed, "the QUIC handshake"},
                      TimeoutCase{"admissionAnswer", QuietAt::admissionAnswer, false,
                                  TestClientError::Code::connectionFailed, "the admission answer"},
                      TimeoutCase{"identityAnswer", QuietAt::admissionAnswer, true,
                                  TestClientError::Code::connectionFailed, "the admission answer"},
                      TimeoutCase{"sessionHandshake", QuietAt::sessionHandshake, false,
                                  TestClientError::Code::handshakeFailed, "the session handshake"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testclient::testing
