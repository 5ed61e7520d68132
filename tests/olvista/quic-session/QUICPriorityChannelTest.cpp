/*
 * Tests QUICPriorityChannel, the channel that carries control messages on the priority and bulk
 * lanes of a session. lane maps each message kind to priority, bulk or interactive, and carries is
 * true just for priority. Lanes opens a pair of sessions and makes host and client channels from
 * their factories. A sender calls beginSending with a stream header and then encode per message. A
 * receiver calls beginReceiving with the same header, then receive on chunks and finishReceiving.
 * The tests check header, lane and generation rules, the payload and chunk limits, cancel, and
 * which failures close a channel.
 */
#include <gtest/gtest.h>

#include <utility>

#include "olvista/quic-session/QUICPriorityChannel.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"

namespace olvista {
namespace {

using namespace quictest;
using StreamCode = QUICReliableStreamError::Code;
using Kind = ControlMessage::Kind;

QUICControlMessage ping(std::uint64_t identifier = 1) {
    return {ControlMessage::make<Kind::ping>(ControlMessage::Ping{identifier})};
}
// The x coordinate varies between messages so each one can be told apart when compared.
QUICControlMessage cursorPosition(std::int64_t x = 1024) {
    return {ControlMessage::make<Kind::cursorPosition>({static_cast<double>(x), 7, std::nullopt})};
}

// Channel 1 and the test session identifier by default; constructing a bulk header opened by the
// client already throws wrongOpener.
QUICStreamHeader laneHeader(QUICStreamKind kind, QUICStreamOpener opener, std::uint64_t channel = 1,
                            UUID session = sessionIdentifier()) {
    return QUICStreamHeader(kind, opener, session, channel, QUICReliableStreamCodec::zeroIdentifier);
}

// A message of the kind with a default payload; none for the few payloads that need arguments.
template <Kind K>
std::optional<ControlMessage> makeDefault() {
    // The three branches are chosen at compile time, so kinds whose payloads need arguments yield
    // nullopt instead of failing to compile.
    if constexpr (!controlMessageKindHasPayload<K>) {
        return ControlMessage::make<K>();
    } else if constexpr (std::is_default_constructible_v<ControlMessagePayloadOf<K>>) {
        return ControlMessage::make<K>(ControlMessagePayloadOf<K>{});
    } else {
        return std::nullopt;
    }
}

// One makeDefault per index, with each index cast to Kind, so the kinds must be numbered from 0 to
// controlMessageKindCount - 1; nullopt results are dropped.
template <std::size_t... I>
std::vector<ControlMessage> allKinds(std::index_sequence<I...>) {
    std::vector<ControlMessage> messages;
    for (auto& message : {makeDefault<static_cast<Kind>(I)>()...}) {
        if (message) {
            messages.push_back(*message);
        }
    }
    return messages;
}

TEST(QUICPriorityChannelTest, LaneTableKindByKind) {
    const auto messages = allKinds(std::make_index_sequence<controlMessageKindCount>{});
    // At most three kinds may be skipped for lacking a default payload.
    EXPECT_GE(messages.size(), controlMessageKindCount - 3);
    for (const ControlMessage& message : messages) {
        SCOPED_TRACE(static_cast<int>(message.kind()));
        // Every kind defaults to the interactive lane; ping, pong, cursor position and keyframe
        // request go to priority, and the two app-switcher transition kinds go to bulk.
        QUICStreamKind expected = QUICStreamKind::interactive;
        switch (message.kind()) {
            case Kind::ping:
            case Kind::pong:
            case Kind::cursorPosition:
            case Kind::requestKeyframe:
                expected = QUICStreamKind::priority;
                break;
            case Kind::hostAppSwitcherTransitionSnapshot:
            case Kind::hostAppSwitcherTransitionWindowImage:
                expected = QUICStreamKind::bulk;
                break;
            default:
                break;
        }
        EXPECT_EQ(QUICPriorityChannel::lane({message}), expected);
        EXPECT_EQ(QUICPriorityChannel::carries({message}), expected == QUICStreamKind::priority);
    }
    // Messages that exist only on QUIC are checked separately: video receipts and keyframe
    // requests are priority, while acknowledgments and transfer messages are interactive.
    const std::vector<std::pair<QUICControlMessage, QUICStreamKind>> quicOnly{
        {{QUICVideoFrameReceipt(0, 1, 0)}, QUICStreamKind::priority},
        {{QUICVideoKeyframeRequest(0, 1)}, QUICStreamKind::priority},
        {{QUICControlMessage::VideoConfigurationAcknowledgment{1, 0}}, QUICStreamKind::interactive},
        {{QUICControlMessage::AudioConfigurationAcknowledgment{1}}, QUICStreamKind::interactive},
        {{QUICControlMessage::TransferAuthorization{sessionIdentifier()}}, QUICStreamKind::interactive},
        {{QUICControlMessage::TransferCancellation{sessionIdentifier()}}, QUICStreamKind::interactive},
    };
    for (const auto& [message, lane] : quicOnly) {
        EXPECT_EQ(QUICPriorityChannel::lane(message), lane);
        EXPECT_EQ(QUICPriorityChannel::carries(message), lane == QUICStreamKind::priority);
    }
}

// sessions is declared first because members are initialized in declaration order, and each
// channel is made from it.
struct Lanes {
    SessionPipe::Sessions sessions;
    QUICPriorityChannel hostPriority;
    QUICPriorityChannel clientPriority;
    QUICPriorityChannel hostBulk;
    QUICPriorityChannel clientBulk;

    static SessionPipe::Sessions open() {
        SessionPipe pipe;
        pipe.runToApproval(wholeCuts());
        return pipe.complete(wholeCuts());
    }
    // Each side gets one priority and one bulk channel at its own framed generation.
    explicit Lanes(SessionPipe::Sessions opened = open())
        : sessions(std::move(opened)),
          hostPriority(sessions.host.makePriorityChannel(framedHostGeneration)),
          clientPriority(sessions.client.makePriorityChannel(framedClientGeneration)),
          hostBulk(sessions.host.makeBulkChannel(framedHostGeneration)),
          clientBulk(sessions.client.makeBulkChannel(framedClientGeneration)) {}
};

TEST(QUICPriorityChannelTest, PriorityMessagesFlowInStreamOrderAcrossChunks) {
    Lanes lanes;
    const auto header = laneHeader(QUICStreamKind::priority, QUICStreamOpener::host);
    // beginSending returns 48 header bytes; the receiver gets the header as a value through
    // beginReceiving, so the test strips those bytes before feeding the records.
    Bytes stream = lanes.hostPriority.beginSending(header, framedHostGeneration);
    EXPECT_EQ(stream.size(), 48u);
    EXPECT_TRUE(lanes.hostPriority.isSending());
    std::vector<QUICControlMessage> sent{ping(1), cursorPosition(1), ping(2), cursorPosition(2)};
    for (const auto& message : sent) {
        const Bytes record = lanes.hostPriority.encode(message, framedHostGeneration);
        stream.insert(stream.end(), record.begin(), record.end());
    }
    lanes.clientPriority.beginReceiving(header, framedClientGeneration);
    // Beginning to receive already counts buffered bytes before any data arrives.
    EXPECT_GT(lanes.clientPriority.bufferedByteCount(), 0);
    // Three whole records and half the fourth, then the rest.
    const Bytes records(stream.begin() + 48, stream.end());
    // Cutting 5 bytes before the end splits the fourth record: the first call yields three
    // messages and keeps the partial record, and the second call yields the fourth.
    const std::size_t cut = records.size() - 5;
    auto first =
        lanes.clientPriority.receive(Bytes(records.begin(), records.begin() + cut), framedClientGeneration);
    EXPECT_EQ(first, (std::vector<QUICControlMessage>(sent.begin(), sent.begin() + 3)));
    auto rest =
        lanes.clientPriority.receive(Bytes(records.begin() + cut, records.end()), framedClientGeneration);
    EXPECT_EQ(rest, (std::vector<QUICControlMessage>{sent[3]}));
    // An empty chunk yields no messages and no error.
    EXPECT_TRUE(lanes.clientPriority.receive({}, framedClientGeneration).empty());

    // After finishReceiving the channel still reports receiving, and a second beginReceiving on it
    // exceeds the channel limit.
    lanes.clientPriority.finishReceiving(framedClientGeneration);
    EXPECT_TRUE(lanes.clientPriority.isReceiving());
    EXPECT_EQ(failure([&] { lanes.clientPriority.beginReceiving(header, framedClientGeneration); }),
              streamError(StreamCode::channelLimitExceeded));
}

TEST(QUICPriorityChannelTest, HeadersMustFitTheLaneAndTheSide) {
    Lanes lanes;
    const auto other = uuid("99999999-4455-6677-8899-AABBCCDDEEFF");
    struct Case {
        const char* name;
        std::function<void()> call;
        StreamCode expected;
    };
    const std::vector<Case> cases{
        {"send on the peer's stream",
         [&] {
             // Generation 3 is the one the host priority channel accepts, as the successful
             // beginSending below shows; 4 is stale for it.
             lanes.hostPriority.beginSending(laneHeader(QUICStreamKind::priority, QUICStreamOpener::client),
                                             3);
         },
         StreamCode::wrongOpener},
        {"receive on our own stream",
         [&] {
             lanes.hostPriority.beginReceiving(laneHeader(QUICStreamKind::priority, QUICStreamOpener::host),
                                               3);
         },
         StreamCode::wrongOpener},
        {"another session",
         [&] {
             lanes.hostPriority.beginSending(
                 laneHeader(QUICStreamKind::priority, QUICStreamOpener::host, 1, other), 3);
         },
         StreamCode::wrongSession},
        {"another lane kind",
         [&] {
             // A bulk header on the priority channel names the wrong channel.
             lanes.hostPriority.beginSending(laneHeader(QUICStreamKind::bulk, QUICStreamOpener::host), 3);
         },
         StreamCode::wrongChannel},
        // Bulk streams are the host's: the client can neither send on one nor name one of its own.
        {"client sends bulk",
         [&] { lanes.clientBulk.beginSending(laneHeader(QUICStreamKind::bulk, QUICStreamOpener::host), 4); },
         StreamCode::wrongOpener},
        {"client opens bulk", [&] { laneHeader(QUICStreamKind::bulk, QUICStreamOpener::client); },
         StreamCode::wrongOpener},
        {"encode before sending", [&] { lanes.hostPriority.encode(ping(), 3); }, StreamCode::streamClosed},
        {"receive before receiving", [&] { lanes.hostPriority.receive(Bytes{1}, 3); },
         StreamCode::streamClosed},
        {"finish before receiving", [&] { lanes.hostPriority.finishReceiving(3); }, StreamCode::streamClosed},
        {"stale generation", [&] { lanes.hostPriority.encode(ping(), 4); }, StreamCode::staleGeneration},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(failure(test.call), streamError(test.expected)) << test.name;
    }
    // None of these failures closes either channel.
    EXPECT_FALSE(lanes.hostPriority.isClosed());
    EXPECT_FALSE(lanes.clientBulk.isClosed());

    // Once sending has begun, a second beginSending, even for channel 2, exceeds the channel
    // limit.
    lanes.hostPriority.beginSending(laneHeader(QUICStreamKind::priority, QUICStreamOpener::host), 3);
    EXPECT_EQ(failure([&] {
                  lanes.hostPriority.beginSending(
                      laneHeader(QUICStreamKind::priority, QUICStreamOpener::host, 2), 3);
              }),
              streamError(StreamCode::channelLimitExceeded));
}

TEST(QUICPriorityChannelTest, MessagesOfAnotherLaneAreRefused) {
    Lanes lanes;
    lanes.hostBulk.beginSending(laneHeader(QUICStreamKind::bulk, QUICStreamOpener::host),
                                framedHostGeneration);
    // Refused at encode, a ping on the bulk lane leaves the channel open.
    EXPECT_EQ(failure([&] { lanes.hostBulk.encode(ping(), framedHostGeneration); }),
              streamError(StreamCode::wrongChannel));
    EXPECT_FALSE(lanes.hostBulk.isClosed());

    // A priority message arriving on the bulk lane closes it.
    lanes.hostPriority.beginSending(laneHeader(QUICStreamKind::priority, QUICStreamOpener::host),
                                    framedHostGeneration);
    const Bytes record = lanes.hostPriority.encode(ping(), framedHostGeneration);
    lanes.clientBulk.beginReceiving(laneHeader(QUICStreamKind::bulk, QUICStreamOpener::host),
                                    framedClientGeneration);
    // The same mismatch on receipt closes the channel, and later calls then fail as sessionClosed.
    EXPECT_EQ(failure([&] { lanes.clientBulk.receive(record, framedClientGeneration); }),
              streamError(StreamCode::wrongChannel));
    EXPECT_TRUE(lanes.clientBulk.isClosed());
    EXPECT_EQ(failure([&] { lanes.clientBulk.receive(record, framedClientGeneration); }),
              streamError(StreamCode::sessionClosed));
}

TEST(QUICPriorityChannelTest, PriorityPayloadsAreLimitedTo1024Bytes) {
    // The loop runs on both sides of the limit: 1,024 payload bytes are admitted and 1,025 are
    // refused.
    for (const std::int64_t length : {1024, 1025}) {
        Lanes lanes;
        lanes.hostPriority.beginReceiving(laneHeader(QUICStreamKind::priority, QUICStreamOpener::client),
                                          framedHostGeneration);
        const auto header = QUICReliableStreamCodec::encode(
            QUICReliableRecordHeader(length, QUICReliableRecordKind::control, 0, 0));
        Bytes record(header.begin(), header.end());
        record.resize(record.size() + static_cast<std::size_t>(length), 0x20);
        const std::string outcome =
            failure([&] { lanes.hostPriority.receive(record, framedHostGeneration); });
        if (length == 1024) {
            // Admitted within the lane's 1,120 bytes; only the blank body is refused by the codec.
            EXPECT_EQ(outcome.rfind("QUICControlError.", 0), 0u) << outcome;
        } else {
            // 1,025 bytes fail the size check before the codec sees the body.
            EXPECT_EQ(outcome, streamError(StreamCode::invalidPayloadSize));
        }
        // Either way the failure closes the channel.
        EXPECT_TRUE(lanes.hostPriority.isClosed());
    }
}

TEST(QUICPriorityChannelTest, OversizedChunksAndCancelCloseTheLane) {
    Lanes lanes;
    lanes.hostPriority.beginReceiving(laneHeader(QUICStreamKind::priority, QUICStreamOpener::client),
                                      framedHostGeneration);
    // A chunk of 65,537 bytes exceeds the budget, closes the channel and drops its receiving
    // state.
    EXPECT_EQ(failure([&] { lanes.hostPriority.receive(Bytes(65'537, 0), framedHostGeneration); }),
              streamError(StreamCode::sessionBudgetExceeded));
    EXPECT_TRUE(lanes.hostPriority.isClosed());
    EXPECT_FALSE(lanes.hostPriority.isReceiving());

    lanes.clientPriority.beginSending(laneHeader(QUICStreamKind::priority, QUICStreamOpener::client),
                                      framedClientGeneration);
    // A second cancel throws nothing; afterwards the channel neither sends nor receives, and
    // encode fails as sessionClosed.
    lanes.clientPriority.cancel();
    lanes.clientPriority.cancel();
    EXPECT_TRUE(lanes.clientPriority.isClosed());
    EXPECT_FALSE(lanes.clientPriority.isSending());
    EXPECT_FALSE(lanes.clientPriority.isReceiving());
    EXPECT_EQ(failure([&] { lanes.clientPriority.encode(ping(), framedClientGeneration); }),
              streamError(StreamCode::sessionClosed));
}

TEST(QUICPriorityChannelTest, ConstructionChecksTheRegistryAndTheFeature) {
    Lanes lanes;
    const auto& session = lanes.sessions.host;
    const auto codec = olvista::testing::controlCodec({"clipboard-transfer"});
    // Each call makes a fresh transfer registry for the constructor.
    auto registry = [&] { return session.makeTransferRegistry(framedHostGeneration); };
    using StateCode = QUICHandshakeStateError::Code;
    const std::string invalid = stateError(StateCode::invalidConfiguration);
    // A priority channel with a codec that negotiated only clipboard-transfer is an invalid
    // configuration.
    EXPECT_EQ(failure([&] {
                  QUICPriorityChannel(QUICStreamKind::priority, sessionIdentifier(), framedHostGeneration,
                                      QUICStreamOpener::host, registry(), codec);
              }),
              invalid);
    // Video is not a lane kind, so it is refused even with a codec that has everything.
    EXPECT_EQ(failure([&] {
                  QUICPriorityChannel(QUICStreamKind::video, sessionIdentifier(), framedHostGeneration,
                                      QUICStreamOpener::host, registry(),
                                      olvista::testing::everythingCodec());
              }),
              invalid);
    // A generation that does not match the registry's is refused too.
    EXPECT_EQ(failure([&] {
                  QUICPriorityChannel(QUICStreamKind::bulk, sessionIdentifier(), framedHostGeneration + 1,
                                      QUICStreamOpener::host, registry(), codec);
              }),
              invalid);
    // A bulk channel with the same limited codec and a matching generation is built without error.
    EXPECT_EQ(failure([&] {
                  QUICPriorityChannel(QUICStreamKind::bulk, sessionIdentifier(), framedHostGeneration,
                                      QUICStreamOpener::host, registry(), codec);
              }),
              "none");
}

}  // namespace
}  // namespace olvista
