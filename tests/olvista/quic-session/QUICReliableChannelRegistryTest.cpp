/*
 * Exercises QUICReliableChannelRegistry, through which reliable stream decoders register channels
 * and reserve buffered bytes. The registry also records channel and transfer identities, and it
 * moves from an unauthenticated handshake phase to an authenticated one. A decoder registers its
 * channel when constructed and binds it when its stream header is accepted. After that, each
 * record header reserves bytes until the resulting delivery is released. Every registry and
 * decoder call carries the session generation. Errors on the interactive stream close the whole
 * registry, while errors on other streams end only their own decoder and channel.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QUICReliableStreamTestSupport.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Code = QUICReliableStreamError::Code;
using R = QUICReliableRecordKind;
using K = QUICStreamKind;
using O = QUICStreamOpener;

constexpr std::int64_t kBudget = 10'000'000;
const UUID kOperation = uuidFilled(0x0F);

// A decoder on `registry` that has read the stream header `header`.
QUICReliableStreamDecoder openStream(QUICReliableChannelRegistry& registry, const QUICStreamHeader& header) {
    QUICReliableStreamDecoder decoder(header.opener(), header.opener(), kGeneration, registry);
    decoder.accept(encodedStreamHeader(header), 0, kGeneration, registry);
    return decoder;
}

// The unauthenticated interactive registry with its decoder past the stream header.
struct Handshake {
    // The 65,632-byte budget is used for the unauthenticated phase. The decoder is client-opened
    // with a host sender and binds to the interactive header in the constructor.
    QUICReliableChannelRegistry registry{kSession, kGeneration, 65'632};
    QUICReliableStreamDecoder decoder{O::client, O::host, kGeneration, registry};
    Handshake() { decoder.accept(encodedStreamHeader(interactiveHeader()), 0, kGeneration, registry); }
};

// 97 bytes is the smallest accepted budget and 100,663,296 the largest. Zero and negative values
// are refused, as is the all-zero session identifier even with a valid budget.
TEST(QUICReliableChannelRegistryTest, AcceptsOnlyBudgetsWithinItsLimits) {
    struct Case {
        std::int64_t budget;
        bool valid;
    };
    for (const auto& c : {Case{96, false}, Case{97, true}, Case{100'663'296, true}, Case{100'663'297, false},
                          Case{0, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.budget);
        if (c.valid) {
            const QUICReliableChannelRegistry registry(kSession, kGeneration, c.budget);
            EXPECT_EQ(registry.maximumBufferedByteCount(), c.budget);
            EXPECT_FALSE(registry.isAuthenticated());
            EXPECT_FALSE(registry.isClosed());
            EXPECT_EQ(registry.reservedByteCount(), 0);
        } else {
            EXPECT_STREAM_ERROR(QUICReliableChannelRegistry(kSession, kGeneration, c.budget),
                                Code::invalidLimits);
        }
    }
    EXPECT_STREAM_ERROR(QUICReliableChannelRegistry(kZero, kGeneration, 97), Code::invalidLimits);
}

// One channel reserves 72 bytes, and a second would need 144 out of 97. The refused registration
// leaves the count at 72 and one channel.
TEST(QUICReliableChannelRegistryTest, SmallestBudgetHoldsOneChannel) {
    auto registry = authenticatedRegistry(97);
    registry.registerChannel(O::host, O::host, kGeneration);
    EXPECT_STREAM_ERROR(registry.registerChannel(O::host, O::host, kGeneration), Code::sessionBudgetExceeded);
    EXPECT_EQ(registry.reservedByteCount(), 72);
    EXPECT_EQ(registry.channelCount(), 1);
}

// Before authentication only one client-opened channel may exist, and a host-opened one is refused
// outright.
TEST(QUICReliableChannelRegistryTest, HandshakePhaseReadsOnlyTheClientsInteractiveStream) {
    QUICReliableChannelRegistry registry(kSession, kGeneration, 65'632);
    EXPECT_STREAM_ERROR(registry.registerChannel(O::host, O::host, kGeneration),
                        Code::authenticationRequired);
    registry.registerChannel(O::client, O::host, kGeneration);
    EXPECT_STREAM_ERROR(registry.registerChannel(O::client, O::host, kGeneration),
                        Code::channelLimitExceeded);
    EXPECT_EQ(registry.channelCount(), 1);

    // A non-interactive stream header before authentication.
    QUICReliableChannelRegistry other(kSession, kGeneration, 65'632);
    QUICReliableStreamDecoder decoder(O::client, O::client, kGeneration, other);
    EXPECT_STREAM_ERROR(
        decoder.accept(encodedStreamHeader(streamHeader(K::priority, O::client, 1)), 0, kGeneration, other),
        Code::authenticationRequired);
}

// A control record during the handshake is refused. Handshake records are capped at 16 in number
// and 262,144 bytes in total.
TEST(QUICReliableChannelRegistryTest, HandshakeRecordsStayWithinTheirBudget) {
    {
        Handshake session;
        EXPECT_STREAM_ERROR(
            session.decoder.accept(rawRecord(R::control, 4, 0), 0, kGeneration, session.registry),
            Code::authenticationRequired);
    }
    {
        Handshake session;
        for (std::uint64_t sequence = 0; sequence < 16; ++sequence) {
            feedAll(session.decoder, session.registry, rawRecord(R::handshake, 10, sequence));
        }
        EXPECT_EQ(session.registry.handshakeRecordCount(), 16);
        EXPECT_STREAM_ERROR(
            session.decoder.accept(rawRecord(R::handshake, 10, 16), 0, kGeneration, session.registry),
            Code::handshakeBudgetExceeded);
    }
    {
        Handshake session;
        for (std::uint64_t sequence = 0; sequence < 3; ++sequence) {
            feedAll(session.decoder, session.registry, rawRecord(R::handshake, 65'536, sequence));
        }
        // 3 x 65,536 + 65,535 = 262,143 fits; one more byte does not.
        feedAll(session.decoder, session.registry, rawRecord(R::handshake, 65'535, 3));
        EXPECT_EQ(session.registry.handshakeByteCount(), 262'143);
        // This brings the total to exactly 262,144, which is still accepted. Any further handshake
        // byte, here the 1-byte record with sequence 5, is refused, and the count stays at
        // 262,144.
        feedAll(session.decoder, session.registry, rawRecord(R::handshake, 1, 4));
        EXPECT_STREAM_ERROR(
            session.decoder.accept(rawRecord(R::handshake, 1, 5), 0, kGeneration, session.registry),
            Code::handshakeBudgetExceeded);
        EXPECT_EQ(session.registry.handshakeByteCount(), 262'144);
    }
}

// authorizeAfterAuthentication needs a bound interactive channel with no record in progress.
// Before any channel exists, and again with the channel registered but unbound, it is refused.
TEST(QUICReliableChannelRegistryTest, AuthenticationNeedsAQuietInteractiveStream) {
    {
        QUICReliableChannelRegistry registry(kSession, kGeneration, 65'632);
        EXPECT_STREAM_ERROR(registry.authorizeAfterAuthentication(kGeneration),
                            Code::invalidAuthenticationTransition);
        registry.registerChannel(O::client, O::host, kGeneration);
        // Registered but no header read yet.
        EXPECT_STREAM_ERROR(registry.authorizeAfterAuthentication(kGeneration),
                            Code::invalidAuthenticationTransition);
    }
    Handshake session;
    const auto record = rawRecord(R::handshake, 100, 0);
    // Only 30 of the 124 bytes are fed, so a record is still being read and authentication is
    // refused.
    session.decoder.accept(std::span(record).first(30), 0, kGeneration, session.registry);
    EXPECT_STREAM_ERROR(session.registry.authorizeAfterAuthentication(kGeneration),
                        Code::invalidAuthenticationTransition);
    session.decoder.accept(record, 30, kGeneration, session.registry);
    // The record is complete but its delivery is unreleased: no channel holds a record.
    EXPECT_STREAM_ERROR(session.registry.authorizeAfterAuthentication(kGeneration, 96), Code::invalidLimits);
    EXPECT_STREAM_ERROR(session.registry.authorizeAfterAuthentication(kGeneration, 100'663'297),
                        Code::invalidLimits);
    // The channel's 72 bytes plus the unreleased 124-byte delivery come to 196. A budget of 195
    // lies below what is already reserved, so it is refused like 96 and 100,663,297.
    EXPECT_STREAM_ERROR(session.registry.authorizeAfterAuthentication(kGeneration, 72 + 123),
                        Code::invalidLimits);
    EXPECT_FALSE(session.registry.isAuthenticated());
    session.registry.authorizeAfterAuthentication(
        kGeneration, QUICReliableStreamLimits::maximumInteractiveBufferedByteCount);
    EXPECT_TRUE(session.registry.isAuthenticated());
    // The interactive limit comes to 4,194,400 bytes.
    EXPECT_EQ(session.registry.maximumBufferedByteCount(), 4'194'400);
    EXPECT_STREAM_ERROR(session.registry.authorizeAfterAuthentication(kGeneration),
                        Code::invalidAuthenticationTransition);
    // Now control records pass and handshake records do not.
    EXPECT_STREAM_ERROR(
        session.decoder.accept(rawRecord(R::handshake, 4, 1), 0, kGeneration, session.registry),
        Code::authenticationRequired);
    // The refusal came from the interactive stream, so it closed the whole registry.
    EXPECT_TRUE(session.registry.isClosed());
}

// A 4,194,304-byte control record fits under the raised interactive budget. Once it is handed out,
// only the channel's 72 bytes remain reserved.
TEST(QUICReliableChannelRegistryTest, InteractiveStreamCarriesControlRecordsAfterAuthentication) {
    Handshake session;
    session.registry.authorizeAfterAuthentication(
        kGeneration, QUICReliableStreamLimits::maximumInteractiveBufferedByteCount);
    const auto records = feedAll(session.decoder, session.registry, rawRecord(R::control, 4'194'304, 0));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(session.registry.reservedByteCount(), 72);
}

// After authentication each stream kind admits a limited number of channels, with one video
// channel here. A second interactive header is refused without closing the registry, because that
// decoder is not the interactive one.
TEST(QUICReliableChannelRegistryTest, AuthenticatedRegistryLimitsChannelsPerKind) {
    auto registry = authenticatedRegistry(kBudget);
    EXPECT_TRUE(registry.isAuthenticated());
    auto video = openStream(registry, streamHeader(K::video, O::host, 1));
    {
        QUICReliableStreamDecoder second(O::host, O::host, kGeneration, registry);
        EXPECT_STREAM_ERROR(
            second.accept(encodedStreamHeader(streamHeader(K::video, O::host, 2)), 0, kGeneration, registry),
            Code::channelLimitExceeded);
    }
    {
        QUICReliableStreamDecoder interactive(O::client, O::client, kGeneration, registry);
        EXPECT_STREAM_ERROR(
            interactive.accept(encodedStreamHeader(interactiveHeader()), 0, kGeneration, registry),
            Code::channelLimitExceeded);
        EXPECT_FALSE(registry.isClosed());
    }
    // A handshake record is refused after authentication; a media record is not.
    EXPECT_EQ(feedAll(video, registry, rawRecord(R::video, 10, 0, 1)).size(), 1u);
    {
        Handshake session;
        session.registry.authorizeAfterAuthentication(kGeneration);
        EXPECT_STREAM_ERROR(
            session.decoder.accept(rawRecord(R::handshake, 4, 0), 0, kGeneration, session.registry),
            Code::authenticationRequired);
    }
    // Ten channels in all, bound or not.
    for (int i = 1; i < 10; ++i) {
        registry.registerChannel(O::host, O::host, kGeneration);
    }
    EXPECT_EQ(registry.channelCount(), 10);
    EXPECT_STREAM_ERROR(registry.registerChannel(O::host, O::host, kGeneration), Code::channelLimitExceeded);
}

// Each mismatch is refused when the header is read. The decoder's channel is returned, and no
// identity is recorded, so the channel number stays usable.
TEST(QUICReliableChannelRegistryTest, StreamHeaderMustFitTheChannel) {
    struct Case {
        std::string name;
        O opener;
        O sender;
        QUICStreamHeader header;
        Code expected;
    };
    const Case cases[] = {
        {"another session", O::host, O::host, streamHeader(K::video, O::host, 1, kZero, kOtherSession),
         Code::wrongSession},
        {"opener differs", O::client, O::client, streamHeader(K::video, O::host, 1), Code::wrongOpener},
        {"sender differs", O::host, O::client, streamHeader(K::priority, O::host, 1), Code::wrongOpener},
        {"transfer never authorised", O::host, O::host, streamHeader(K::transfer, O::host, 1, kOperation),
         Code::operationNotAuthorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = authenticatedRegistry(kBudget);
        QUICReliableStreamDecoder decoder(c.opener, c.sender, kGeneration, registry);
        EXPECT_STREAM_ERROR(decoder.accept(encodedStreamHeader(c.header), 0, kGeneration, registry),
                            c.expected);
        EXPECT_EQ(registry.channelCount(), 0);
        EXPECT_EQ(registry.channelHistoryCount(), 0);
    }
}

// Identities are opener plus channel number. A cancelled number stays taken, but the same number
// from the client is new, giving three history entries.
TEST(QUICReliableChannelRegistryTest, ChannelIdentitiesAreNeverReused) {
    auto registry = authenticatedRegistry(kBudget);
    auto first = openStream(registry, streamHeader(K::video, O::host, 5));
    first.cancel(kGeneration, registry);
    QUICReliableStreamDecoder again(O::host, O::host, kGeneration, registry);
    EXPECT_STREAM_ERROR(
        again.accept(encodedStreamHeader(streamHeader(K::video, O::host, 5)), 0, kGeneration, registry),
        Code::channelIdentifierReused);
    auto next = openStream(registry, streamHeader(K::video, O::host, 6));
    EXPECT_TRUE(next.streamHeader());
    // The same number from the other side is another identity.
    auto client = openStream(registry, streamHeader(K::priority, O::client, 5));
    EXPECT_TRUE(client.streamHeader());
    EXPECT_EQ(registry.channelHistoryCount(), 3);
}

// Cancelled channels still count, so after 8,192 identities a new number is refused even with no
// channel open.
TEST(QUICReliableChannelRegistryTest, ChannelHistoryIsBounded) {
    auto registry = authenticatedRegistry(kBudget);
    for (std::uint64_t channel = 1; channel <= 8'192; ++channel) {
        auto decoder = openStream(registry, streamHeader(K::priority, O::client, channel));
        decoder.cancel(kGeneration, registry);
    }
    EXPECT_EQ(registry.channelHistoryCount(), 8'192);
    QUICReliableStreamDecoder decoder(O::client, O::client, kGeneration, registry);
    EXPECT_STREAM_ERROR(decoder.accept(encodedStreamHeader(streamHeader(K::priority, O::client, 9'000)), 0,
                                       kGeneration, registry),
                        Code::channelHistoryExhausted);
}

// An authorization names the side that must open the transfer stream. A wrong-side header leaves
// it pending, and the right one consumes it, so a second stream for the same operation is refused.
TEST(QUICReliableChannelRegistryTest, TransferStreamsServeOneAuthorisedOperationEach) {
    auto registry = authenticatedRegistry(kBudget);
    registry.authorizeTransfer(kOperation, O::client, kGeneration);
    EXPECT_EQ(registry.pendingOperationCount(), 1);
    {
        QUICReliableStreamDecoder wrongSide(O::host, O::host, kGeneration, registry);
        EXPECT_STREAM_ERROR(
            wrongSide.accept(encodedStreamHeader(streamHeader(K::transfer, O::host, 1, kOperation)), 0,
                             kGeneration, registry),
            Code::wrongOpener);
    }
    EXPECT_EQ(registry.pendingOperationCount(), 1);
    const auto header = streamHeader(K::transfer, O::client, 2, kOperation);
    auto stream = openStream(registry, header);
    EXPECT_EQ(registry.pendingOperationCount(), 0);
    EXPECT_TRUE(registry.hasActiveTransfer(header, kGeneration));
    {
        QUICReliableStreamDecoder second(O::client, O::client, kGeneration, registry);
        EXPECT_STREAM_ERROR(
            second.accept(encodedStreamHeader(streamHeader(K::transfer, O::client, 3, kOperation)), 0,
                          kGeneration, registry),
            Code::operationNotAuthorized);
    }
    // Four transfer streams at once.
    std::vector<QUICReliableStreamDecoder> others;
    for (std::uint8_t i = 1; i <= 4; ++i) {
        registry.authorizeTransfer(uuidFilled(0x20 + i), O::host, kGeneration);
    }
    for (std::uint8_t i = 1; i <= 3; ++i) {
        others.push_back(
            openStream(registry, streamHeader(K::transfer, O::host, 10 + i, uuidFilled(0x20 + i))));
    }
    // Transfer streams are capped at four at once, counting the first. The refused fifth leaves
    // its operation pending.
    QUICReliableStreamDecoder fifth(O::host, O::host, kGeneration, registry);
    EXPECT_STREAM_ERROR(
        fifth.accept(encodedStreamHeader(streamHeader(K::transfer, O::host, 20, uuidFilled(0x24))), 0,
                     kGeneration, registry),
        Code::channelLimitExceeded);
    EXPECT_EQ(registry.pendingOperationCount(), 1);
    // Transfer records flow on a bound stream.
    EXPECT_EQ(feedAll(stream, registry, rawRecord(R::transfer, 65'536, 0)).size(), 1u);
}

// Only the live stream bound with exactly this header counts, so a different channel number,
// session or opener gives false. A stale generation throws instead of returning false, and
// finishing the stream ends the match.
TEST(QUICReliableChannelRegistryTest, HasActiveTransferNeedsTheExactLiveHeader) {
    auto registry = authenticatedRegistry(kBudget);
    registry.authorizeTransfer(kOperation, O::host, kGeneration);
    const auto header = streamHeader(K::transfer, O::host, 2, kOperation);
    EXPECT_FALSE(registry.hasActiveTransfer(header, kGeneration));  // not consumed yet
    auto stream = openStream(registry, header);
    EXPECT_TRUE(registry.hasActiveTransfer(header, kGeneration));
    EXPECT_FALSE(registry.hasActiveTransfer(streamHeader(K::transfer, O::host, 3, kOperation), kGeneration));
    EXPECT_FALSE(registry.hasActiveTransfer(streamHeader(K::transfer, O::host, 2, kOperation, kOtherSession),
                                            kGeneration));
    EXPECT_FALSE(
        registry.hasActiveTransfer(streamHeader(K::transfer, O::client, 2, kOperation), kGeneration));
    EXPECT_STREAM_ERROR(registry.hasActiveTransfer(header, kGeneration + 1), Code::staleGeneration);
    stream.finish(kGeneration, registry);
    EXPECT_FALSE(registry.hasActiveTransfer(header, kGeneration));
}

// Revoking an operation with a live stream marks it without freeing anything yet.
TEST(QUICReliableChannelRegistryTest, RevokingCutsOffTheStreamOnItsNextCall) {
    auto registry = authenticatedRegistry(kBudget);
    registry.authorizeTransfer(kOperation, O::host, kGeneration);
    const auto header = streamHeader(K::transfer, O::host, 2, kOperation);
    auto stream = openStream(registry, header);
    const auto record = rawRecord(R::transfer, 1'000, 0);
    stream.accept(std::span(record).first(100), 0, kGeneration, registry);
    const std::int64_t reserved = registry.reservedByteCount();
    registry.revokeTransfer(kOperation, kGeneration);
    EXPECT_FALSE(registry.hasActiveTransfer(header, kGeneration));
    // Until the decoder is called again its channel and bytes stay.
    EXPECT_EQ(registry.reservedByteCount(), reserved);
    EXPECT_EQ(registry.channelCount(), 1);
    // The next accept fails with streamClosed and returns both the channel and the 1,024 bytes of
    // the partly read record.
    EXPECT_STREAM_ERROR(stream.accept(record, 100, kGeneration, registry), Code::streamClosed);
    EXPECT_EQ(registry.channelCount(), 0);
    EXPECT_EQ(registry.reservedByteCount(), 0);
    // A revoked identifier never comes back.
    EXPECT_STREAM_ERROR(registry.authorizeTransfer(kOperation, O::host, kGeneration),
                        Code::operationAlreadyUsed);
    registry.revokeTransfer(kOperation, kGeneration);  // revoking again is allowed
    EXPECT_STREAM_ERROR(registry.revokeTransfer(uuidFilled(0x77), kGeneration), Code::operationNotAuthorized);
}

// Checks run in this order: authentication, the all-zero identifier, reuse, then the pending
// count. That is why a duplicate at the limit of 16 reports operationAlreadyUsed, not
// operationLimitExceeded.
TEST(QUICReliableChannelRegistryTest, AuthorizeTransferChecksInOrder) {
    {
        QUICReliableChannelRegistry registry(kSession, kGeneration, 65'632);
        EXPECT_STREAM_ERROR(registry.authorizeTransfer(kOperation, O::host, kGeneration),
                            Code::authenticationRequired);
    }
    auto registry = authenticatedRegistry(kBudget);
    EXPECT_STREAM_ERROR(registry.authorizeTransfer(kZero, O::host, kGeneration),
                        Code::operationNotAuthorized);
    for (std::uint8_t i = 1; i <= 16; ++i) {
        registry.authorizeTransfer(uuidFilled(i), O::host, kGeneration);
    }
    EXPECT_STREAM_ERROR(registry.authorizeTransfer(uuidFilled(1), O::host, kGeneration),
                        Code::operationAlreadyUsed);
    EXPECT_STREAM_ERROR(registry.authorizeTransfer(uuidFilled(17), O::host, kGeneration),
                        Code::operationLimitExceeded);
    // Revoking frees a pending slot, but the history keeps all 17 identifiers.
    registry.revokeTransfer(uuidFilled(3), kGeneration);
    registry.authorizeTransfer(uuidFilled(17), O::host, kGeneration);
    EXPECT_EQ(registry.pendingOperationCount(), 16);
    EXPECT_EQ(registry.operationHistoryCount(), 17);
}

// Bytes 12 and 15 hold the counter, giving 4,096 distinct identifiers. The history is then full
// even though none remain pending.
TEST(QUICReliableChannelRegistryTest, OperationHistoryIsBounded) {
    auto registry = authenticatedRegistry(kBudget);
    for (std::uint32_t i = 1; i <= 4'096; ++i) {
        UUID operation;
        operation.bytes[12] = static_cast<std::uint8_t>(i >> 8);
        operation.bytes[15] = static_cast<std::uint8_t>(i);
        registry.authorizeTransfer(operation, O::host, kGeneration);
        registry.revokeTransfer(operation, kGeneration);
    }
    EXPECT_STREAM_ERROR(registry.authorizeTransfer(kOperation, O::host, kGeneration),
                        Code::operationHistoryExhausted);
    EXPECT_EQ(registry.pendingOperationCount(), 0);
}

// Each 10-byte control record is held as 34 bytes (24 + 10) until its delivery is released. At
// most 16 deliveries may be pending at once.
TEST(QUICReliableChannelRegistryTest, DeliveriesHoldTheirBytesUntilReleased) {
    auto registry = authenticatedRegistry(kBudget);
    auto stream = openStream(registry, streamHeader(K::bulk, O::host, 1));
    std::vector<UUID> deliveries;
    std::vector<std::uint8_t> records;
    for (std::uint64_t sequence = 0; sequence < 17; ++sequence) {
        append(records, rawRecord(R::control, 10, sequence));
    }
    const std::vector<std::uint8_t> sixteen(records.begin(), records.begin() + 16 * 34);
    EXPECT_EQ(feedAll(stream, registry, sixteen, &deliveries).size(), 16u);
    EXPECT_EQ(registry.pendingDeliveryCount(), 16);
    EXPECT_EQ(registry.reservedRecordCount(), 16);
    EXPECT_EQ(registry.reservedByteCount(), 72 + 16 * 34);
    // Releasing removes the identifier, so a second release of the same one is unknown.
    registry.releaseDelivery(deliveries[0], kGeneration);
    EXPECT_STREAM_ERROR(registry.releaseDelivery(deliveries[0], kGeneration), Code::unknownDelivery);
    EXPECT_EQ(registry.reservedByteCount(), 72 + 15 * 34);
    // Refill to 16, then the next record header is refused.
    std::vector<std::uint8_t> more(records.begin() + 16 * 34, records.end());
    append(more, rawRecord(R::control, 10, 17));
    // The record with sequence 16 brings the pending count back to 16. The limit is then enforced
    // when the following record header arrives.
    auto result = stream.accept(more, 0, kGeneration, registry);
    ASSERT_TRUE(result.record);
    EXPECT_STREAM_ERROR(stream.accept(more, result.consumedByteCount, kGeneration, registry),
                        Code::deliveryLimitExceeded);
    // The decoder died and freed its channel; the deliveries remain until released.
    EXPECT_EQ(registry.channelCount(), 0);
    EXPECT_EQ(registry.reservedByteCount(), 16 * 34);
}

// Cancelling the interactive stream after authentication closes the registry and clears
// authentication, channels, operations, deliveries and reserved bytes. Only the handshake count
// survives, and a later closeSession reports sessionClosed.
TEST(QUICReliableChannelRegistryTest, LosingTheInteractiveStreamClosesTheRegistry) {
    Handshake session;
    feedAll(session.decoder, session.registry, rawRecord(R::handshake, 10, 0));
    session.registry.authorizeAfterAuthentication(kGeneration);
    session.decoder.cancel(kGeneration, session.registry);
    EXPECT_TRUE(session.registry.isClosed());
    EXPECT_FALSE(session.registry.isAuthenticated());
    EXPECT_EQ(session.registry.reservedByteCount(), 0);
    EXPECT_EQ(session.registry.channelCount(), 0);
    EXPECT_EQ(session.registry.pendingOperationCount(), 0);
    EXPECT_EQ(session.registry.operationHistoryCount(), 0);
    EXPECT_EQ(session.registry.pendingDeliveryCount(), 0);
    EXPECT_EQ(session.registry.handshakeRecordCount(), 1);  // only ever grows
    EXPECT_STREAM_ERROR(session.registry.closeSession(kGeneration), Code::sessionClosed);
}

// The generation is checked before the closed state, so a stale generation is still reported as
// stale after closing.
TEST(QUICReliableChannelRegistryTest, EveryPublicOperationChecksGenerationThenClosed) {
    const std::vector<
        std::pair<std::string, std::function<void(QUICReliableChannelRegistry&, std::uint64_t)>>>
        ops = {
            {"authorizeAfterAuthentication", [](auto& r, auto g) { r.authorizeAfterAuthentication(g); }},
            {"authorizeTransfer", [](auto& r, auto g) { r.authorizeTransfer(kOperation, O::host, g); }},
            {"revokeTransfer", [](auto& r, auto g) { r.revokeTransfer(kOperation, g); }},
            {"hasActiveTransfer",
             [](auto& r, auto g) {
                 r.hasActiveTransfer(streamHeader(K::transfer, O::host, 1, kOperation), g);
             }},
            {"releaseDelivery", [](auto& r, auto g) { r.releaseDelivery(kOperation, g); }},
            {"closeSession", [](auto& r, auto g) { r.closeSession(g); }},
            {"makeAuthenticatedRegistry", [](auto& r, auto g) { r.makeAuthenticatedRegistry(g, 97); }},
            {"registerChannel", [](auto& r, auto g) { r.registerChannel(O::host, O::host, g); }},
        };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        auto registry = authenticatedRegistry(kBudget);
        EXPECT_STREAM_ERROR(op(registry, kGeneration + 1), Code::staleGeneration);
        registry.closeSession(kGeneration);
        EXPECT_STREAM_ERROR(op(registry, kGeneration + 1), Code::staleGeneration);
        EXPECT_STREAM_ERROR(op(registry, kGeneration), Code::sessionClosed);
    }
}

// makeAuthenticatedRegistry needs an authenticated owner and a valid budget. The derived registry
// copies the session identifier and generation but has its own channels, budget and closed state.
TEST(QUICReliableChannelRegistryTest, DerivedRegistriesAreIndependent) {
    Handshake session;
    EXPECT_STREAM_ERROR(session.registry.makeAuthenticatedRegistry(kGeneration, 97),
                        Code::authenticationRequired);
    session.registry.authorizeAfterAuthentication(kGeneration);
    EXPECT_STREAM_ERROR(session.registry.makeAuthenticatedRegistry(kGeneration, 96), Code::invalidLimits);
    auto media = session.registry.makeAuthenticatedRegistry(kGeneration, kBudget);
    EXPECT_EQ(media.sessionIdentifier(), kSession);
    EXPECT_EQ(media.generation(), kGeneration);  // the owner's generation, checked first
    EXPECT_TRUE(media.isAuthenticated());
    EXPECT_EQ(media.reservedByteCount(), 0);
    media.registerChannel(O::host, O::host, kGeneration);
    // The owner still counts only its interactive channel; the channel registered on the derived
    // registry does not appear here.
    EXPECT_EQ(session.registry.channelCount(), 1);
    session.registry.closeSession(kGeneration);
    EXPECT_FALSE(media.isClosed());
    // Without an interactive channel a derived registry derives nothing further.
    EXPECT_STREAM_ERROR(media.makeAuthenticatedRegistry(kGeneration, 97), Code::authenticationRequired);
}

}  // namespace
}  // namespace olvista
