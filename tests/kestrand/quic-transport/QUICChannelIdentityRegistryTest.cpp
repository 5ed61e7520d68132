/*
 * Tests the channel identity registry, which numbers a session's channels and checks the headers
 * peers open. The fixture registry belongs to session 0x11 at generation 3, with host as the local
 * opener, and reads its liveness from the current flag. make() and accept() launch makeHeader or
 * acceptHeader, settle the context, and return the finished run with its value or error. The tests
 * cover numbering, the errors for headers a side may not make or accept, separate numbering for
 * each opener, the bound on channel history, and refusal once the registry is closed or no longer
 * current.
 */
#include <gtest/gtest.h>

#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand {
namespace {

using namespace kestrand::testing;
using olvista::QUICStreamHeader;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;
using Error = olvista::QUICReliableStreamError;

olvista::UUID uuid(std::uint8_t seed) {
    olvista::UUID value;
    value.bytes.fill(seed);
    return value;
}
const olvista::UUID session = uuid(0x11);
const olvista::UUID zero{};

struct RegistryFixture : ::testing::Test {
    asio::io_context context;
    bool current = true;
    QUICChannelIdentityRegistry registry{session, 3, QUICStreamOpener::host, [this] { return current; }};

    std::shared_ptr<Launched<QUICStreamHeader>> make(QUICStreamKind kind, olvista::UUID operation = {},
                                                     std::uint64_t generation = 3) {
        auto run = launch(context, registry.makeHeader(kind, operation, generation));
        settle(context);
        return run;
    }
    std::shared_ptr<Launched<void>> accept(const QUICStreamHeader& header, std::uint64_t generation = 3) {
        auto run = launch(context, registry.acceptHeader(header, generation));
        settle(context);
        return run;
    }
};

TEST_F(RegistryFixture, HandsOutChannelsInOrderAndRefusalsUseNone) {
    // The first header the host makes gets channel 1.
    EXPECT_EQ(make(QUICStreamKind::priority)->value->channelIdentifier(), 1u);
    // A generation other than the registry's 3 is refused as stale.
    EXPECT_EQ(codeOf<Error>(make(QUICStreamKind::priority, zero, 4)->error), Error::Code::staleGeneration);
    // A transfer made with zero as its operation is refused as an invalid header. Refusals spend
    // no number, so the next transfer still gets 2 and the next free channel is then 3.
    EXPECT_EQ(codeOf<Error>(make(QUICStreamKind::transfer)->error), Error::Code::invalidStreamHeader);
    const auto second = make(QUICStreamKind::transfer, uuid(9));
    EXPECT_EQ(second->value->channelIdentifier(), 2u);
    EXPECT_EQ(second->value->opener(), QUICStreamOpener::host);
    EXPECT_EQ(registry.nextChannelIdentifier(), 3u);
}

TEST_F(RegistryFixture, RefusesWhatPeersMayNotOpen) {
    struct Case {
        const char* name;
        QUICStreamHeader header;
        Error::Code expected;
    };
    const std::vector<Case> cases{
        {"host opener", QUICStreamHeader(QUICStreamKind::video, QUICStreamOpener::host, session, 5, zero),
         Error::Code::wrongOpener},
        {"other session",
         QUICStreamHeader(QUICStreamKind::priority, QUICStreamOpener::client, uuid(2), 5, zero),
         Error::Code::wrongSession},
        {"interactive",
         QUICStreamHeader(QUICStreamKind::interactive, QUICStreamOpener::client, session, 0, zero),
         Error::Code::wrongChannel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf<Error>(accept(c.header)->error), c.expected);
    }
    EXPECT_EQ(codeOf<Error>(make(QUICStreamKind::interactive)->error), Error::Code::wrongChannel);
    // None of the refused headers, whether made or accepted, entered the history.
    EXPECT_EQ(registry.channelHistoryCount(), 0u);
}

TEST_F(RegistryFixture, EachOpenerHasItsOwnChannels) {
    const QUICStreamHeader peer(QUICStreamKind::priority, QUICStreamOpener::client, session, 1, zero);
    EXPECT_FALSE(accept(peer)->error);
    // Accepting the same peer channel a second time is refused as reuse.
    EXPECT_EQ(codeOf<Error>(accept(peer)->error), Error::Code::channelIdentifierReused);
    // The host numbers its own channels separately, so 1 is still free for a header it makes
    // although the client already used 1.
    EXPECT_EQ(make(QUICStreamKind::priority)->value->channelIdentifier(), 1u);
}

TEST_F(RegistryFixture, HistoryIsBoundedForTheWholeSession) {
    // 8,191 peer channels plus the one made next fill the history. That 8,192nd entry succeeds,
    // and after it both making and accepting fail as exhausted.
    for (std::uint64_t channel = 1; channel <= 8'191; ++channel) {
        registry.record(
            QUICStreamHeader(QUICStreamKind::priority, QUICStreamOpener::client, session, channel, zero));
    }
    EXPECT_FALSE(make(QUICStreamKind::priority)->error);
    EXPECT_EQ(codeOf<Error>(make(QUICStreamKind::priority)->error), Error::Code::channelHistoryExhausted);
    const QUICStreamHeader more(QUICStreamKind::priority, QUICStreamOpener::client, session, 9'000, zero);
    EXPECT_EQ(codeOf<Error>(accept(more)->error), Error::Code::channelHistoryExhausted);
}

TEST_F(RegistryFixture, ClosedOrNoLongerCurrentRefusesEverything) {
    // While the liveness function returns false, making is refused as sessionClosed. After
    // close(), making and accepting are both refused even with it true again.
    current = false;
    EXPECT_EQ(codeOf<Error>(make(QUICStreamKind::priority)->error), Error::Code::sessionClosed);
    current = true;
    registry.close();
    EXPECT_EQ(codeOf<Error>(make(QUICStreamKind::priority)->error), Error::Code::sessionClosed);
    const QUICStreamHeader peer(QUICStreamKind::priority, QUICStreamOpener::client, session, 1, zero);
    EXPECT_EQ(codeOf<Error>(accept(peer)->error), Error::Code::sessionClosed);
}

TEST(QUICChannelIdentityRegistryRoleTest, HeaderRulesApplyToTheLocalRole) {
    asio::io_context context;
    // A registry whose local role is the client, at generation 1.
    QUICChannelIdentityRegistry registry(session, 1, QUICStreamOpener::client, [] { return true; });
    auto run = launch(context, registry.makeHeader(QUICStreamKind::video, zero, 1));
    settle(context);
    // The client may not make a video header. The refusal spends no channel, so the next one is
    // still 1.
    EXPECT_EQ(codeOf<Error>(run->error), Error::Code::wrongOpener);
    EXPECT_EQ(registry.nextChannelIdentifier(), 1u);
}

}  // namespace
}  // namespace kestrand
