/*
 * Tests AuthenticatedQUICSessionTransport, which admits, routes and sends the messages of one
 * authenticated QUIC session. A hand-written table gives the conditions each control message kind
 * needs, and the transport's kind rule is compared with it across every combination of features,
 * PCM audio, adapter and media connection. Further tests cover the direction rule, construction
 * checks, the 64-message limit per call, validating a whole list before sending, routing in order,
 * and stale generations and lost authority. They also cover inbound routing through media, then
 * adapter, then validation, including cancellation. FakeSessionSide records sends in `sent` and
 * calls in `log`, and can park a named call until released.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <map>

#include "kestrand/locked-session/AuthenticatedQUICSessionTransport.hpp"
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"
#include "tests/kestrand/locked-session/SessionTestSupport.hpp"

namespace kestrand::testing {
namespace {

using Transport = AuthenticatedQUICSessionTransport;
using Direction = olvista::FrameCodec::RecordDirection;

// What each kind needs before it may travel on the session, written out kind by kind.
const std::map<Kind, std::string>& expectedConditions() {
    // Built once on first use. Every kind starts as 'none', handshake and probe kinds become
    // 'never', and the rest get a '+'-joined list of requirements that expectedAllowed parses.
    static const std::map<Kind, std::string> conditions = [] {
        std::map<Kind, std::string> c;
        for (Kind k : olvista::allControlMessageKinds()) {
            c[k] = "none";
        }
        for (Kind k : {Kind::hello, Kind::helloAck, Kind::authenticationChallenge,
                       Kind::authenticationResponse, Kind::authenticationResult, Kind::quicProbeRequest,
                       Kind::quicProbeOffer, Kind::quicProbeResult}) {
            c[k] = "never";
        }
        c[Kind::streamConfiguration] = "media";
        c[Kind::systemAudioStateChanged] = "media+pcm";
        c[Kind::systemAudioPlaybackLatency] = "system-audio-playback-latency";
        for (Kind k : {Kind::clipboardRequest, Kind::clipboardTransfer})
            c[k] = "adapter+clipboard-transfer";
        for (Kind k : {Kind::dragTransferRequest, Kind::dragTransfer})
            c[k] = "adapter+drag-and-drop";
        for (Kind k : {Kind::screenshotCaptureRequest, Kind::screenshotTransfer})
            c[k] = "adapter+screenshot-capture";
        for (Kind k : {Kind::cancelScreenshotCapture, Kind::screenshotCaptureResult})
            c[k] = "screenshot-capture";
        for (Kind k : {Kind::sharedClipboardFetch, Kind::sharedClipboardTransfer})
            c[k] = "adapter+shared-clipboard";
        for (Kind k : {Kind::setSharedClipboard, Kind::sharedClipboardOffer, Kind::cancelSharedClipboardFetch,
                       Kind::sharedClipboardFetchResult, Kind::clearSharedClipboard}) {
            c[k] = "shared-clipboard";
        }
        for (Kind k : {Kind::pulledWindowRequest, Kind::pulledWindowResult, Kind::pulledWindowCatalog,
                       Kind::pulledWindowThumbnail, Kind::pulledWindowState, Kind::pulledWindowInput,
                       Kind::pulledWindowSessionState}) {
            c[k] = "media+pulled-windows+quic-video-datagrams";
        }
        c[Kind::setHDRVideo] = "hdr-video";
        c[Kind::scrollStateChanged] = "scroll-state";
        return c;
    }();
    return conditions;
}

// Every feature name the table refers to, so passing all of them meets every feature requirement.
const std::vector<std::string> everyFeature = {"system-audio-playback-latency",
                                               "clipboard-transfer",
                                               "drag-and-drop",
                                               "screenshot-capture",
                                               "shared-clipboard",
                                               "pulled-windows",
                                               "quic-video-datagrams",
                                               "hdr-video",
                                               "scroll-state"};

// 'none' always passes and 'never' always fails; otherwise every '+'-separated part must hold. For
// example, 'adapter+clipboard-transfer' passes only with an adapter and that feature listed, and
// 'media+pcm' needs both a media connection and the PCM codec.
bool expectedAllowed(const std::string& condition, const std::vector<std::string>& features, bool pcm,
                     bool adapter, bool media) {
    if (condition == "none")
        return true;
    if (condition == "never")
        return false;
    std::string rest = condition;
    bool allowed = true;
    while (!rest.empty()) {
        const auto plus = rest.find('+');
        const std::string part = rest.substr(0, plus);
        // When no '+' remains, the last part is taken and `rest` becomes empty, which ends the
        // loop.
        rest = plus == std::string::npos ? "" : rest.substr(plus + 1);
        if (part == "media")
            allowed = allowed && media;
        else if (part == "adapter")
            allowed = allowed && adapter;
        else if (part == "pcm")
            allowed = allowed && pcm;
        else
            allowed = allowed && std::find(features.begin(), features.end(), part) != features.end();
    }
    return allowed;
}

TEST(AuthenticatedQUICSessionTransportTest, KindRuleCoversEveryKindWithAndWithoutAdapterMediaAndFeatures) {
    // The table was filled from allControlMessageKinds, so this checks that the list covers every
    // kind.
    ASSERT_EQ(expectedConditions().size(), olvista::controlMessageKindCount);
    // Sixteen combinations of features, PCM, adapter and media, each checked for every kind.
    for (const bool withFeatures : {false, true}) {
        for (const bool pcm : {false, true}) {
            const auto features = withFeatures ? everyFeature : std::vector<std::string>{};
            // PCM selects the linear PCM int16 system-audio codec; otherwise there is none.
            const auto caps = capabilities(
                features, pcm ? std::optional(olvista::SystemAudioCodec::linearPCMInt16) : std::nullopt);
            for (const bool adapter : {false, true}) {
                for (const bool media : {false, true}) {
                    for (Kind kind : olvista::allControlMessageKinds()) {
                        SCOPED_TRACE(std::string(olvista::rawValue(kind)) +
                                     " features=" + std::to_string(withFeatures) +
                                     " pcm=" + std::to_string(pcm) + " adapter=" + std::to_string(adapter) +
                                     " media=" + std::to_string(media));
                        EXPECT_EQ(
                            Transport::kindIsAllowed(kind, caps, adapter, media),
                            expectedAllowed(expectedConditions().at(kind), features, pcm, adapter, media));
                    }
                }
            }
        }
    }
}

// Builds a default message for kind number I. A kind without payload is made directly, one with a
// default-constructible payload gets an empty payload, and the rest give nullopt, which the
// direction test skips.
template <std::size_t I>
std::optional<olvista::ControlMessage> defaultMessage() {
    // Relies on kinds being numbered 0 to controlMessageKindCount − 1, which is what the index
    // sequence below produces.
    constexpr Kind kind = static_cast<Kind>(I);
    using Payload = olvista::ControlMessagePayloadOf<kind>;
    if constexpr (!olvista::controlMessageKindHasPayload<kind>) {
        return olvista::ControlMessage::make<kind>();
    } else if constexpr (std::is_default_constructible_v<Payload>) {
        return olvista::ControlMessage::make<kind>(Payload{});
    } else {
        return std::nullopt;
    }
}
template <std::size_t... I>
std::vector<std::optional<olvista::ControlMessage>> defaultMessages(std::index_sequence<I...>) {
    return {defaultMessage<I>()...};
}

// With every condition met, the direction decides: a kind the sender may not send fails with
// invalidDirection, any other passes that step (its own wire rules may still refuse a default
// payload, with their own error).
TEST(AuthenticatedQUICSessionTransportTest, DirectionRuleInBothDirections) {
    FakeSessionSide side;
    // Every feature, PCM, media and adapter are supplied, so only the direction or a kind's own
    // wire rules can refuse.
    const auto transport = makeTransport(
        side, capabilities(everyFeature, olvista::SystemAudioCodec::linearPCMInt16), true, true);
    const auto messages = defaultMessages(std::make_index_sequence<olvista::controlMessageKindCount>{});
    int checked = 0;
    for (const auto& message : messages) {
        if (!message || expectedConditions().at(message->kind()) == "never") {
            continue;
        }
        for (const auto sender : {olvista::QUICStreamOpener::client, olvista::QUICStreamOpener::host}) {
            SCOPED_TRACE(std::string(olvista::rawValue(message->kind())));
            const bool allowed =
                message->isAllowed(sender == olvista::QUICStreamOpener::client ? Direction::clientToHost
                                                                               : Direction::hostToClient);
            std::optional<TransportCode> code;
            try {
                transport.validate(*message, sender, true, true);
            } catch (const QUICApplicationTransportError& e) {
                code = e.code;
            } catch (...) {
            }
            if (allowed) {
                EXPECT_FALSE(code.has_value());
            } else {
                EXPECT_EQ(code, TransportCode::invalidDirection);
            }
            ++checked;
        }
    }
    // Requiring more than 100 checks guards against the loop skipping most kinds.
    EXPECT_GT(checked, 100);
}

// A zero generation, a TCP transport and an unsupported QUIC version are each refused with
// invalidConfiguration. The valid parts are refused when the second argument is false and accepted
// only when it is true.
TEST(AuthenticatedQUICSessionTransportTest, ConstructionRefusesWhatItCannotServe) {
    FakeSessionSide side;
    auto valid = makeTransport(side, capabilities(), false, false);
    auto zeroGeneration = valid;
    zeroGeneration.generation = 0;
    auto tcp = valid;
    tcp.capabilities = olvista::AuthenticatedSessionCapabilities::fromValues(
        olvista::AuthenticatedSessionCapabilities::Transport::tcp,
        olvista::ProtocolIdentifiers::QUIC::version, "c", "h", olvista::control_message::VideoCodec::h264,
        std::nullopt, {});
    auto otherVersion = valid;
    otherVersion.capabilities = olvista::AuthenticatedSessionCapabilities::fromValues(
        olvista::AuthenticatedSessionCapabilities::Transport::quic, 99, "c", "h",
        olvista::control_message::VideoCodec::h264, std::nullopt, {});
    for (const auto& [parts, current] : std::vector<std::pair<Transport, bool>>{
             {zeroGeneration, true}, {tcp, true}, {otherVersion, true}, {valid, false}}) {
        try {
            (void)Transport::make(parts, current);
            ADD_FAILURE() << "built";
        } catch (const QUICApplicationTransportError& e) {
            EXPECT_EQ(e.code, TransportCode::invalidConfiguration);
        }
    }
    EXPECT_NO_THROW((void)Transport::make(valid, true));
}

// A clipboard result with a request identifier, used to see whether it takes the adapter or the
// plain send path.
olvista::ControlMessage clipboardResult() {
    olvista::ControlMessage::ClipboardResult result;
    result.requestIdentifier = "r1";
    return olvista::ControlMessage::make<Kind::clipboardResult>(result);
}

// Each run starts the body, drains the context and returns a Started handle, queried later for
// completion and a typed error.
struct TransportCall : ::testing::Test {
    asio::io_context io;
    FakeSessionSide side;

    Started run(asio::awaitable<void> body) {
        auto started = start(io, std::move(body));
        fakes::drain(io);
        return started;
    }
};

// The transport's generation is 7. Sixty-four pings leave as one batch, while 65 fail with
// resourceLimitExceeded before anything is sent, so `sent` still holds only the first batch.
TEST_F(TransportCall, SixtyFourMessagesGoInOneCallAndSixtyFiveFailBeforeAnything) {
    const auto transport = makeTransport(side, capabilities(), false, false);
    auto done = run(transport.sendControlMessages(std::vector<olvista::ControlMessage>(64, ping()), 7, true));
    EXPECT_TRUE(done.done() && !done.failed());
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].size(), 64u);
    auto tooMany =
        run(transport.sendControlMessages(std::vector<olvista::ControlMessage>(65, ping()), 7, true));
    ASSERT_TRUE(tooMany.errorAs<QUICInteractiveConnectionError>());
    EXPECT_EQ(tooMany.errorAs<QUICInteractiveConnectionError>()->code,
              QUICInteractiveConnectionError::Code::resourceLimitExceeded);
    EXPECT_EQ(side.sent.size(), 1u);
}

// A hello in the middle fails the whole list with unsupportedMessage, and an input sent by the
// host fails with invalidDirection. The empty log shows the leading ping was never sent in either
// case.
TEST_F(TransportCall, EveryMessageIsValidatedBeforeTheFirstIsSent) {
    const auto transport = makeTransport(side, capabilities(), false, false);
    auto done = run(transport.sendControlMessages(
        {ping(), olvista::ControlMessage::make<Kind::hello>(olvista::ControlMessage::Hello{}), pong()}, 7,
        true));
    ASSERT_TRUE(done.errorAs<QUICApplicationTransportError>());
    EXPECT_EQ(done.errorAs<QUICApplicationTransportError>()->code, TransportCode::unsupportedMessage);
    auto wrongWay = run(transport.sendControlMessages({ping(), input(key(true))}, 7, true));
    EXPECT_EQ(wrongWay.errorAs<QUICApplicationTransportError>()->code, TransportCode::invalidDirection);
    EXPECT_TRUE(side.log.empty());
}

// Once a list holds a media or adapter kind, each message is routed separately in list order: ping
// and pong as plain sends, the stream configuration to media and the clipboard result to the
// adapter.
TEST_F(TransportCall, ListsWithMediaOrAdapterKindsAreRoutedOneByOneInOrder) {
    const auto transport = makeTransport(side, capabilities({"clipboard-transfer"}), true, true);
    auto done = run(transport.sendControlMessages(
        {ping(), olvista::ControlMessage::make<Kind::streamConfiguration>(streamConfig()), pong(),
         clipboardResult()},
        7, true));
    EXPECT_TRUE(done.done());
    EXPECT_EQ(side.log, (std::vector<std::string>{"send ping", "media.configureVideo", "send pong",
                                                  "adapter.send clipboardResult"}));
}

TEST_F(TransportCall, WithoutAdapterAClipboardResultIsAPlainControlMessage) {
    const auto transport = makeTransport(side, capabilities(), false, false);
    auto done = run(transport.sendControlMessages({clipboardResult()}, 7, true));
    EXPECT_FALSE(done.failed());
    EXPECT_EQ(side.log, (std::vector<std::string>{"send clipboardResult"}));
}

// Generation 8 against 7 is stale, and an audio frame is refused under these capabilities. A video
// frame is refused without media and also when the transport acts as client, and none of these
// reach the log.
TEST_F(TransportCall, StaleGenerationLostAuthorityAndFramesWithoutMediaAreRefused) {
    const auto transport = makeTransport(side, capabilities(), true, false);
    olvista::VideoFramePayload frame;
    auto stale = run(transport.send(olvista::WireMessage(frame), 8, true));
    EXPECT_EQ(stale.errorAs<QUICApplicationTransportError>()->code, TransportCode::staleGeneration);
    auto audio = run(transport.send(olvista::WireMessage(olvista::AudioFramePayload{}), 7, true));
    EXPECT_EQ(audio.errorAs<QUICApplicationTransportError>()->code, TransportCode::unsupportedMessage);
    EXPECT_TRUE(side.log.empty());

    const auto noMedia = makeTransport(side, capabilities(), false, false);
    auto refused = run(noMedia.send(olvista::WireMessage(frame), 7, true));
    EXPECT_EQ(refused.errorAs<QUICApplicationTransportError>()->code, TransportCode::unsupportedMessage);
    const auto clientRole =
        makeTransport(side, capabilities(), true, false, 7, olvista::QUICStreamOpener::client);
    auto wrongRole = run(clientRole.send(olvista::WireMessage(frame), 7, true));
    EXPECT_EQ(wrongRole.errorAs<QUICApplicationTransportError>()->code, TransportCode::unsupportedMessage);

    // cancel counts one cancel and closes media once; after it even generation 7 is reported
    // stale.
    transport.cancel(io.get_executor());
    fakes::drain(io);
    EXPECT_EQ(side.cancels, 1);
    EXPECT_EQ(side.log, (std::vector<std::string>{"media.close"}));
    auto afterCancel = run(transport.send(olvista::WireMessage(frame), 7, true));
    EXPECT_EQ(afterCancel.errorAs<QUICApplicationTransportError>()->code, TransportCode::staleGeneration);
}

// The video send is parked inside media, and authority is dropped while it waits, so the send that
// completes still fails as staleGeneration.
TEST_F(TransportCall, AuthorityLostDuringAMediaSendFailsTheCompletedSend) {
    side.park.insert("media.sendVideo");
    const auto transport = makeTransport(side, capabilities(), true, false);
    auto sending = run(transport.send(olvista::WireMessage(olvista::VideoFramePayload{}), 7, true));
    EXPECT_FALSE(sending.done());
    side.authority->store(false);
    side.release();
    fakes::drain(io);
    EXPECT_EQ(sending.errorAs<QUICApplicationTransportError>()->code, TransportCode::staleGeneration);
}

// Without media or adapter, an input is handed back as received and a stream configuration is
// refused. With both, a clipboard request is first offered to media, which logs the call, and is
// then refused with unsupportedMessage.
TEST_F(TransportCall, InboundMessagesAreOfferedToMediaThenAdapterThenValidated) {
    const auto plain = makeTransport(side, capabilities(), false, false);
    std::optional<olvista::ControlMessage> received;
    auto receive = [&](const Transport& t, olvista::QUICControlMessage m) {
        return run([&t, m, &received]() -> asio::awaitable<void> { received = co_await t.receive(m, 7); }());
    };
    EXPECT_FALSE(receive(plain, {input(key(true))}).failed());
    EXPECT_EQ(received, input(key(true)));
    auto config = receive(plain, {olvista::ControlMessage::make<Kind::streamConfiguration>({})});
    EXPECT_EQ(config.errorAs<QUICApplicationTransportError>()->code, TransportCode::unsupportedMessage);

    const auto both = makeTransport(side, capabilities({"clipboard-transfer"}), true, true);
    auto clipboard = receive(both, {olvista::ControlMessage::make<Kind::clipboardRequest>({})});
    EXPECT_EQ(clipboard.errorAs<QUICApplicationTransportError>()->code, TransportCode::unsupportedMessage);
    EXPECT_EQ(side.log, (std::vector<std::string>{"media.receive"}));

    side.log.clear();
    // When media consumes the message, receive succeeds and hands nothing back.
    side.mediaConsumes = true;
    received.reset();
    EXPECT_FALSE(
        receive(both, {olvista::QUICControlMessage::VideoConfigurationAcknowledgment{1, 0}}).failed());
    EXPECT_FALSE(received.has_value());
    EXPECT_EQ(side.log, (std::vector<std::string>{"media.receive"}));

    // The receive is parked inside media and authority is dropped before release, so the finished
    // call reports staleGeneration.
    side.park.insert("media.receive");
    auto lost = run([&]() -> asio::awaitable<void> {
        olvista::QUICControlMessage message{ping()};
        co_await both.receive(std::move(message), 7);
    }());
    side.authority->store(false);
    side.release();
    fakes::drain(io);
    EXPECT_EQ(lost.errorAs<QUICApplicationTransportError>()->code, TransportCode::staleGeneration);
}

// Takes the transport by value, so the coroutine holds its own copy while suspended.
asio::awaitable<void> receiveInto(Transport transport, olvista::QUICControlMessage message,
                                  std::optional<olvista::ControlMessage>* received) {
    *received = co_await transport.receive(std::move(message), 7);
}

// The calling task is cancelled while the media connection looks at a message it then leaves: the
// message is not handed on for dispatch, with or without an adapter.
TEST_F(TransportCall, AMessageTheMediaConnectionLeavesIsRefusedOnceTheCallerIsCancelled) {
    for (const bool withAdapter : {false, true}) {
        SCOPED_TRACE(withAdapter ? "with an adapter" : "without an adapter");
        side.log.clear();
        const auto transport = makeTransport(side, capabilities(), true, withAdapter);
        asio::cancellation_signal cancellation;
        // Emits terminal cancellation at the end of the media receive, after media has looked at
        // the message and left it.
        side.atEndOfMediaReceive = [&cancellation] { cancellation.emit(asio::cancellation_type::terminal); };
        std::optional<olvista::ControlMessage> received;
        Started receiving;
        // The cancellation slot is bound to the completion handler, so emitting the signal cancels
        // the receiving coroutine.
        asio::co_spawn(
            io, receiveInto(transport, {input(key(true))}, &received),
            asio::bind_cancellation_slot(cancellation.slot(), [s = receiving](std::exception_ptr e) {
                *s.error = e;
                *s.finished = true;
            }));
        fakes::drain(io);
        EXPECT_TRUE(receiving.done());
        EXPECT_FALSE(received.has_value());
        const auto error = receiving.errorAs<QUICApplicationTransportError>();
        // The refusal shows as staleGeneration, and the log holding only the media call shows that
        // the message went no further.
        EXPECT_TRUE(error && error->code == TransportCode::staleGeneration);
        EXPECT_EQ(side.log, (std::vector<std::string>{"media.receive"}));
    }
}

}  // namespace
}  // namespace kestrand::testing
