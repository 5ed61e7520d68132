/*
 * Tests that QUICStreamHeader accepts only valid headers and throws a QUICReliableStreamError code
 * for the rest. The first test runs a table of headers: a row with an expected code must throw
 * that code, and any other row must build and return each field unchanged. The other tests check
 * that equality looks at each field that varies, and that turning a wire byte into a stream kind,
 * opener or record kind gives an empty result outside the accepted values. The session,
 * zero-identifier and header helpers come from the reliable-stream test support.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QUICReliableStreamTestSupport.hpp"
#include "olvista/quic-session/QUICReliableRecordKind.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using Code = QUICReliableStreamError::Code;

// One table row: the arguments passed to the QUICStreamHeader constructor and the error the
// constructor must throw. When `expected` is empty, the row must build and read back unchanged.
struct HeaderCase {
    std::string name;
    QUICStreamKind kind;
    QUICStreamOpener opener;
    UUID session;
    std::uint64_t channel;
    UUID operation;
    std::optional<Code> expected;  // none: the header is valid
};

// A non-zero operation identifier, for transfer headers that need one and for other kinds where
// carrying one is an error.
const UUID kOperation = uuidFilled(0x0F);

TEST(QUICStreamHeaderTest, EnforcesTheHeaderRulesInOrder) {
    using K = QUICStreamKind;
    using O = QUICStreamOpener;
    // The rows also fix which rule is checked first when several are broken. A zero session gives
    // invalidStreamHeader even on a client-opened video stream, which would otherwise give
    // wrongOpener. Video on channel 0 from the client gives invalidStreamHeader, so the channel
    // rule runs before the opener rule. A client video stream carrying an operation gives
    // wrongOpener, so the opener rule runs before the operation rule.
    const HeaderCase cases[] = {
        {"interactive from client on channel 0", K::interactive, O::client, kSession, 0, kZero, std::nullopt},
        {"zero session before the opener rule", K::video, O::client, kZero, 0, kZero,
         Code::invalidStreamHeader},
        {"zero session on interactive", K::interactive, O::client, kZero, 0, kZero,
         Code::invalidStreamHeader},
        {"interactive on channel 1", K::interactive, O::client, kSession, 1, kZero,
         Code::invalidStreamHeader},
        {"interactive opened by host", K::interactive, O::host, kSession, 0, kZero,
         Code::invalidStreamHeader},
        {"interactive with an operation", K::interactive, O::client, kSession, 0, kOperation,
         Code::invalidStreamHeader},
        {"video on channel 0", K::video, O::host, kSession, 0, kZero, Code::invalidStreamHeader},
        {"video on channel 0 from the client", K::video, O::client, kSession, 0, kZero,
         Code::invalidStreamHeader},
        {"video from host", K::video, O::host, kSession, 1, kZero, std::nullopt},
        {"video from client", K::video, O::client, kSession, 1, kZero, Code::wrongOpener},
        {"audio from client", K::audio, O::client, kSession, 2, kZero, Code::wrongOpener},
        {"bulk from client", K::bulk, O::client, kSession, 3, kZero, Code::wrongOpener},
        {"bulk from host", K::bulk, O::host, kSession, 3, kZero, std::nullopt},
        {"client video with an operation: opener first", K::video, O::client, kSession, 1, kOperation,
         Code::wrongOpener},
        {"priority from client", K::priority, O::client, kSession, 4, kZero, std::nullopt},
        {"priority from host", K::priority, O::host, kSession, 4, kZero, std::nullopt},
        {"priority with an operation", K::priority, O::host, kSession, 4, kOperation,
         Code::invalidStreamHeader},
        {"transfer from client", K::transfer, O::client, kSession, 5, kOperation, std::nullopt},
        {"transfer from host", K::transfer, O::host, kSession, 5, kOperation, std::nullopt},
        {"transfer without an operation", K::transfer, O::host, kSession, 5, kZero,
         Code::invalidStreamHeader},
        {"largest channel", K::audio, O::host, kSession, UINT64_MAX, kZero, std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels any failure inside this iteration with the row's name, so a broken row can be
        // found in the table.
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_STREAM_ERROR(QUICStreamHeader(c.kind, c.opener, c.session, c.channel, c.operation),
                                *c.expected);
        } else {
            // A valid header must keep each argument exactly, including a channel of UINT64_MAX.
            const QUICStreamHeader header(c.kind, c.opener, c.session, c.channel, c.operation);
            EXPECT_EQ(header.kind(), c.kind);
            EXPECT_EQ(header.opener(), c.opener);
            EXPECT_EQ(header.sessionIdentifier(), c.session);
            EXPECT_EQ(header.channelIdentifier(), c.channel);
            EXPECT_EQ(header.operationIdentifier(), c.operation);
        }
    }
}

TEST(QUICStreamHeaderTest, ComparesEveryField) {
    // Each header below changes one thing from `base`: the opener, the channel (7 to 8), the
    // operation, or the session (the fifth argument). Each change must make the headers unequal.
    const auto base = streamHeader(QUICStreamKind::transfer, QUICStreamOpener::host, 7, kOperation);
    EXPECT_EQ(base, streamHeader(QUICStreamKind::transfer, QUICStreamOpener::host, 7, kOperation));
    EXPECT_NE(base, streamHeader(QUICStreamKind::transfer, QUICStreamOpener::client, 7, kOperation));
    EXPECT_NE(base, streamHeader(QUICStreamKind::transfer, QUICStreamOpener::host, 8, kOperation));
    EXPECT_NE(base, streamHeader(QUICStreamKind::transfer, QUICStreamOpener::host, 7, uuidFilled(1)));
    EXPECT_NE(base,
              streamHeader(QUICStreamKind::transfer, QUICStreamOpener::host, 7, kOperation, kOtherSession));
}

TEST(QUICStreamHeaderTest, EnumsAcceptOnlyTheirWireBytes) {
    // These checks test the edges: byte 0 and the byte just above the largest accepted value
    // return empty. Kind 1 is interactive and 6 is bulk, opener 2 is host, and record kind 5 is
    // transfer.
    EXPECT_FALSE(quicStreamKind(0));
    EXPECT_EQ(quicStreamKind(1), QUICStreamKind::interactive);
    EXPECT_EQ(quicStreamKind(6), QUICStreamKind::bulk);
    EXPECT_FALSE(quicStreamKind(7));
    EXPECT_FALSE(quicStreamOpener(0));
    EXPECT_EQ(quicStreamOpener(2), QUICStreamOpener::host);
    EXPECT_FALSE(quicStreamOpener(3));
    EXPECT_FALSE(quicReliableRecordKind(0));
    EXPECT_EQ(quicReliableRecordKind(5), QUICReliableRecordKind::transfer);
    EXPECT_FALSE(quicReliableRecordKind(6));
}

}  // namespace
}  // namespace olvista
