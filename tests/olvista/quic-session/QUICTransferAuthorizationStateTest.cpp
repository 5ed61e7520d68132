/*
 * Tests QUICTransferAuthorizationState, the per-end ledger of transfer operations, by running a
 * client copy and a host copy over one session that SessionPipe opens through a full handshake. An
 * operation goes through these steps: a request, an offer from the end that holds the data,
 * acceptance, a transfer stream, byte counts on both ends, and finish. The Transfers fixture
 * passes each result from one end's state straight into the other end's state, so the two ledgers
 * must agree at every step. Each call passes the End's registry and generation together. Errors
 * are compared as the text that `failure` produces.
 */
#include <gtest/gtest.h>

#include <optional>

#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationState.hpp"
#include "tests/olvista/quic-session/QUICSessionPipe.hpp"

namespace olvista {
namespace {

using namespace quictest;
using Code = QUICTransferAuthorizationError::Code;
using Opener = QUICStreamOpener;
namespace records = transfer_records;
using DragItem = control_message::DragItem;

// The text `failure` gives for this code when the error names no feature.
std::string transferError(Code code) {
    return std::string("QUICTransferAuthorizationError.") + QUICTransferAuthorizationError::name(code);
}
// featureNotNegotiated adds the missing feature in parentheses, for example
// "QUICTransferAuthorizationError.featureNotNegotiated(screenshot-capture)".
std::string missingFeature(const std::string& feature) {
    return transferError(Code::featureNotNegotiated) + "(" + feature + ")";
}

// Gives a different identifier for each number. Byte 0 is set to 0xA0, so even number 0 does not
// give a zero identifier. The number is stored big-endian in the last four bytes: 258 gives bytes
// 12 to 15 as 00 00 01 02.
UUID operation(std::uint32_t number) {
    UUID identifier;
    identifier.bytes[0] = 0xA0;
    identifier.bytes[12] = static_cast<std::uint8_t>(number >> 24);
    identifier.bytes[13] = static_cast<std::uint8_t>(number >> 16);
    identifier.bytes[14] = static_cast<std::uint8_t>(number >> 8);
    identifier.bytes[15] = static_cast<std::uint8_t>(number);
    return identifier;
}

records::ClipboardRequest clipboard(std::string id, records::ClipboardRequest::Direction direction) {
    return {std::move(id), direction};
}
records::DragTransferRequest drag(std::int64_t item = 0, std::int64_t startChunk = 0) {
    return {"drag-1", item, false, startChunk};
}
// A PNG capture of the default display, the only format the screenshot offers below answer with
// success.
records::ScreenshotCaptureRequest screenshot(std::string id = "shot-1") {
    return {std::move(id), records::ScreenshotDisplay{}, records::ScreenshotImageFormat::png, false};
}
records::SharedClipboardFetch sharedFetch(std::string id = "fetch-1") {
    return {std::move(id), "offer-1", 0, "public.utf8-plain-text"};
}
// By default a file item; the tests change the kind, the name or the directory flag to break the
// drag item rules.
DragItem dragItem(std::int64_t index = 0, DragItem::Kind kind = DragItem::Kind::file) {
    return {index, kind, "notes.txt", "public.plain-text", std::nullopt, std::nullopt};
}

// One end: its ledger and the transfer registry of its session.
struct End {
    // The side this End plays. The fixture uses it as the sender role when it passes a message to
    // the peer.
    Opener role;
    // Must match both the state's and the registry's generation; a mismatch gives staleGeneration,
    // as the context test shows.
    std::uint64_t generation;
    // Made by the authenticated session. A registry built directly with the same session and
    // generation is refused with authenticationRequired.
    QUICReliableChannelRegistry registry;
    QUICTransferAuthorizationState state;
};

// Both ends of one authenticated session, each with its ledger.
struct Transfers {
    // Declared before `client` and `host`, so it is set up first; their registries are made from
    // these sessions in the initialiser list.
    SessionPipe::Sessions sessions;
    End client;
    End host;
    // The channel for the next transfer stream. It starts at 1 and goes up by one, so each stream
    // in a test gets its own channel.
    std::uint64_t nextChannel = 1;

    // Runs the whole handshake in whole chunks and keeps only the two interactive sessions; the
    // pipe itself is dropped.
    static SessionPipe::Sessions open() {
        SessionPipe pipe;
        pipe.runToApproval(wholeCuts());
        return pipe.complete(wholeCuts());
    }
    // Both ledgers share the session identifier and the negotiated feature list, but each has its
    // own role and generation. Passing a smaller list, as `bare` does below, turns off the
    // features left out.
    explicit Transfers(std::vector<std::string> features = sessionFeatures(),
                       SessionPipe::Sessions opened = open())
        : sessions(std::move(opened)),
          client{Opener::client, framedClientGeneration,
                 sessions.client.makeTransferRegistry(framedClientGeneration),
                 QUICTransferAuthorizationState(sessionIdentifier(), framedClientGeneration, Opener::client,
                                                features)},
          host{Opener::host, framedHostGeneration, sessions.host.makeTransferRegistry(framedHostGeneration),
               QUICTransferAuthorizationState(sessionIdentifier(), framedHostGeneration, Opener::host,
                                              features)} {}

    End& end(Opener role) { return role == Opener::client ? client : host; }
    End& peer(Opener role) { return role == Opener::client ? host : client; }

    // The requester's state records the request and returns the wire form. The peer then checks
    // that form against the requester's role and the same drag item. After this both ledgers hold
    // the operation as pending.
    void request(Opener requester, const UUID& id, QUICTransferRequest::Content content,
                 std::optional<DragItem> item = std::nullopt) {
        End& asking = end(requester);
        const auto sent =
            asking.state.makeRequest(id, std::move(content), item, asking.registry, asking.generation);
        End& other = peer(requester);
        other.state.receiveRequest(sent, requester, item, other.registry, other.generation);
    }

    // The holder offers, the other end accepts and the holder learns of it.
    void offerAndAccept(Opener holder, const UUID& id, QUICTransferOffer::Content content,
                        std::uint64_t total) {
        End& holding = end(holder);
        const auto offer =
            holding.state.makeOffer(id, std::move(content), total, holding.registry, holding.generation);
        End& receiving = peer(holder);
        receiving.state.receiveOffer(offer, holder, receiving.registry, receiving.generation);
        // acceptOffer returns the identifier that is accepted. The holder takes it together with
        // the acceptor's role, which the holder's state can check.
        const UUID accepted = receiving.state.acceptOffer(id, receiving.registry, receiving.generation);
        holding.state.receiveAcceptance(accepted, receiving.role, holding.registry, holding.generation);
    }

    // The transfer stream from the holder to the other end, with the reading side's decoder.
    struct Stream {
        QUICStreamHeader header;
        QUICReliableRecordEncoder encoder;
        QUICReliableStreamDecoder decoder;
    };
    // The holder's beginSending comes first, because the four-stream limit is enforced there. On
    // the reading side, the decoder takes the encoded header before beginReceiving ties that
    // header to the accepted operation.
    Stream openStream(Opener holder, const UUID& id) {
        End& holding = end(holder);
        holding.state.beginSending(id, holding.registry, holding.generation);
        QUICStreamHeader header(QUICStreamKind::transfer, holder, sessionIdentifier(), nextChannel++, id);
        QUICReliableRecordEncoder encoder(header, holder);
        // The encoder is made ready to write transfer records; this happens before the header
        // bytes are made and before anything is encoded.
        encoder.authorizeAfterAuthentication();
        End& receiving = peer(holder);
        QUICReliableStreamDecoder decoder(holder, holder, receiving.generation, receiving.registry);
        const auto headerBytes = QUICReliableStreamCodec::encode(header);
        decoder.accept(headerBytes, 0, receiving.generation, receiving.registry);
        receiving.state.beginReceiving(header, receiving.registry, receiving.generation);
        return Stream{header, std::move(encoder), std::move(decoder)};
    }

    // One chunk, counted on both ends and carried through the stream.
    void send(Opener holder, Stream& stream, const UUID& id, std::size_t count) {
        End& holding = end(holder);
        // The holder counts the bytes before encoding. A count the ledger refuses throws here,
        // before anything is written to the stream.
        holding.state.recordBytes(id, static_cast<std::int64_t>(count), holding.registry, holding.generation);
        // The payload is `count` bytes of 0x5A; only its length matters to the ledgers.
        const Bytes record = stream.encoder.encode(QUICReliableRecordKind::transfer, Bytes(count, 0x5A));
        End& receiving = peer(holder);
        const auto result = stream.decoder.accept(record, 0, receiving.generation, receiving.registry);
        ASSERT_TRUE(result.record.has_value());
        // Hands back the delivery reservation the decoder took for this record, before the bytes
        // are counted.
        receiving.registry.releaseDelivery(*result.reservationIdentifier, receiving.generation);
        // The receiver counts the decoded payload length, not `count`, so both ledgers count the
        // bytes that actually crossed the stream.
        receiving.state.recordBytes(id, static_cast<std::int64_t>(result.record->payload().size()),
                                    receiving.registry, receiving.generation);
    }

    void finish(Opener holder, Stream& stream, const UUID& id) {
        End& holding = end(holder);
        // The holder checks that it can finish before it finishes. The receiver then finishes
        // through the same decoder that read the records.
        holding.state.validateFinishTransfer(id, holding.registry, holding.generation);
        holding.state.finishTransfer(id, holding.registry, holding.generation);
        End& receiving = peer(holder);
        receiving.state.finishReceiving(id, stream.decoder, receiving.registry, receiving.generation);
    }
};

// The table gives the holder for each request. The client holds the data for clipboard toHost, and
// the host holds it for clipboard toClient and for screenshot. For drag and shared clipboard, the
// end that did not ask holds it. The 70,000 bytes go in two records, 65,536 and 4,464, because
// 65,536 is the largest count one call accepts.
TEST(QUICTransferAuthorizationStateTest, EachRequestKindRunsWithTheRoleTablesHolder) {
    using Direction = records::ClipboardRequest::Direction;
    struct Case {
        const char* name;
        Opener requester;
        QUICTransferRequest::Content request;
        std::optional<DragItem> item;
        QUICTransferOffer::Content offer;
        Opener holder;
    };
    const std::vector<Case> cases{
        {"clipboard to host", Opener::client, clipboard("c1", Direction::toHost), std::nullopt,
         QUICTransferOffer::Clipboard{"c1", records::ClipboardContentType::png}, Opener::client},
        {"clipboard to client", Opener::client, clipboard("c1", Direction::toClient), std::nullopt,
         QUICTransferOffer::Clipboard{"c1", records::ClipboardContentType::plainText}, Opener::host},
        {"drag asked by the client", Opener::client, drag(), dragItem(), QUICTransferOffer::Drag{"drag-1", 0},
         Opener::host},
        {"drag asked by the host", Opener::host, drag(2, 1), dragItem(2),
         QUICTransferOffer::Drag{"drag-1", 2}, Opener::client},
        {"screenshot", Opener::client, screenshot(), std::nullopt,
         QUICTransferOffer::Screenshot{"shot-1", records::ScreenshotImageFormat::png}, Opener::host},
        {"shared clipboard asked by the host", Opener::host, sharedFetch(), std::nullopt,
         QUICTransferOffer::SharedClipboard{"fetch-1"}, Opener::client},
        {"shared clipboard asked by the client", Opener::client, sharedFetch(), std::nullopt,
         QUICTransferOffer::SharedClipboard{"fetch-1"}, Opener::host},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Transfers transfers;
        const UUID id = operation(1);
        transfers.request(test.requester, id, test.request, test.item);
        // Only the holder may offer.
        End& wrong = transfers.peer(test.holder);
        // An offer from the end that is not the holder is refused with wrongSender. The correct
        // offer after it still succeeds, so the refusal left the operation usable.
        EXPECT_EQ(
            failure([&] { wrong.state.makeOffer(id, test.offer, 70'000, wrong.registry, wrong.generation); }),
            transferError(Code::wrongSender));
        transfers.offerAndAccept(test.holder, id, test.offer, 70'000);
        auto stream = transfers.openStream(test.holder, id);
        // With the stream open, each ledger holds the operation as both pending and active.
        for (auto* end : {&transfers.client, &transfers.host}) {
            EXPECT_EQ(end->state.activeTransferCount(), 1);
            EXPECT_EQ(end->state.pendingOperationCount(), 1);
        }
        transfers.send(test.holder, stream, id, 65'536);
        transfers.send(test.holder, stream, id, 70'000 - 65'536);
        transfers.finish(test.holder, stream, id);
        // Finishing moves the operation into the history on both ends, and this is what makes the
        // repeated request below fail.
        for (auto* end : {&transfers.client, &transfers.host}) {
            EXPECT_EQ(end->state.activeTransferCount(), 0);
            EXPECT_EQ(end->state.pendingOperationCount(), 0);
            EXPECT_EQ(end->state.operationHistoryCount(), 1);
        }
        // The identifier is spent for this generation.
        EXPECT_EQ(failure([&] { transfers.request(test.requester, id, test.request, test.item); }),
                  transferError(Code::operationAlreadyUsed));
    }
}

TEST(QUICTransferAuthorizationStateTest, RequestsAreCheckedAgainstFeaturesRolesAndDragItems) {
    using Direction = records::ClipboardRequest::Direction;
    Transfers transfers;
    End& host = transfers.host;
    End& client = transfers.client;
    const auto ask = [](End& end, std::uint32_t number, QUICTransferRequest::Content request,
                        std::optional<DragItem> item = std::nullopt) {
        return failure(
            [&] { end.state.makeRequest(operation(number), request, item, end.registry, end.generation); });
    };
    // The host may not ask for clipboard data sent to the client or for a screenshot. A drag
    // without an item, with an item whose index differs from the request (1 against 0), or an item
    // attached to a clipboard request, gives invalidDragItem.
    EXPECT_EQ(ask(host, 1, clipboard("c", Direction::toClient)), transferError(Code::wrongSender));
    EXPECT_EQ(ask(host, 2, screenshot()), transferError(Code::wrongSender));
    EXPECT_EQ(ask(client, 3, drag()), transferError(Code::invalidDragItem));
    EXPECT_EQ(ask(client, 4, drag(1), dragItem(0)), transferError(Code::invalidDragItem));
    EXPECT_EQ(ask(client, 5, clipboard("c", Direction::toHost), dragItem()),
              transferError(Code::invalidDragItem));
    DragItem badName = dragItem();
    badName.name = "..";
    // The name ".." fails the control-message drag item check. That ControlMessageValidationError
    // is not a transfer error, so `failure` reports it as "other: " followed by its text.
    EXPECT_EQ(
        ask(client, 6, drag(), badName),
        "other: " +
            std::string(
                ControlMessageValidationError(ControlMessageValidationError::Code::invalidDragItem).what()));
    // The drag family's own item rules apply: only a file may be a directory.
    DragItem directoryText = dragItem(0, DragItem::Kind::text);
    directoryText.isDirectory = true;
    // Operation 6 can be used again because the request that failed above left no trace, as the
    // counts below confirm.
    EXPECT_EQ(
        ask(client, 6, drag(), directoryText),
        "other: " +
            std::string(
                ControlMessageValidationError(ControlMessageValidationError::Code::invalidDragItem).what()));
    // Requests that are refused record nothing: no pending operation and no history entry.
    EXPECT_EQ(client.state.pendingOperationCount(), 0);
    EXPECT_EQ(client.state.operationHistoryCount(), 0);
    // A request that claims to come from the client cannot be received by the client's own ledger.
    EXPECT_EQ(failure([&] {
                  client.state.receiveRequest(QUICTransferRequest(operation(7), sharedFetch()),
                                              Opener::client, std::nullopt, client.registry,
                                              client.generation);
              }),
              transferError(Code::wrongSender));

    // Only drag-and-drop is negotiated here, so each other request kind names the feature it is
    // missing. A resumed drag (start chunk 3) also needs drag-transfer-resume, while a plain drag
    // passes.
    Transfers bare(olvista::testing::closedSelection({"drag-and-drop"}));
    End& plain = bare.client;
    EXPECT_EQ(ask(plain, 1, clipboard("c", Direction::toHost)), missingFeature("clipboard-transfer"));
    EXPECT_EQ(ask(plain, 2, screenshot()), missingFeature("screenshot-capture"));
    EXPECT_EQ(ask(plain, 3, sharedFetch()), missingFeature("shared-clipboard"));
    EXPECT_EQ(ask(plain, 4, drag(0, 3), dragItem()), missingFeature("drag-transfer-resume"));
    EXPECT_EQ(ask(plain, 5, drag(), dragItem()), "none");
}

TEST(QUICTransferAuthorizationStateTest, PendingHistoryAndDuplicateLimits) {
    using Direction = records::ClipboardRequest::Direction;
    Transfers transfers;
    End& client = transfers.client;
    const auto ask = [&](std::uint32_t number, std::string request) {
        return failure([&] {
            client.state.makeRequest(operation(number), clipboard(std::move(request), Direction::toHost),
                                     std::nullopt, client.registry, client.generation);
        });
    };
    // Sixteen requests with different content fill the pending limit; the seventeenth is refused.
    for (std::uint32_t number = 1; number <= 16; ++number) {
        ASSERT_EQ(ask(number, "r" + std::to_string(number)), "none");
    }
    EXPECT_EQ(ask(17, "r17"), transferError(Code::operationLimitExceeded));
    EXPECT_EQ(client.state.pendingOperationCount(), 16);
    client.state.cancel(operation(1), client.registry, client.generation);
    // The same request may be asked again once the first is given up, under a new identifier.
    EXPECT_EQ(ask(2000, "r2"), transferError(Code::requestAlreadyPending));
    // Cancelled operation 1 stays in the history, so its identifier cannot be used again.
    EXPECT_EQ(ask(1, "r1"), transferError(Code::operationAlreadyUsed));
    // Identifier 17 was never recorded because its earlier request was refused, and "r1" is no
    // longer pending, so this request succeeds.
    EXPECT_EQ(ask(17, "r1"), "none");

    // The history holds 4,096 identifiers, finished and cancelled ones included.
    for (std::uint32_t number = 2; number <= 17; ++number) {
        client.state.cancel(operation(number), client.registry, client.generation);
    }
    // Identifiers 1 to 17 are already in the history. Each loop pass adds one identifier and
    // cancels it straight away, so the same content "h" never counts as pending twice; the loop
    // stops at identifier 4,096.
    for (std::uint32_t number = 18; client.state.operationHistoryCount() < 4'096; ++number) {
        ASSERT_EQ(ask(number, "h"), "none");
        client.state.cancel(operation(number), client.registry, client.generation);
    }
    EXPECT_EQ(client.state.pendingOperationCount(), 0);
    // With no pending operations at all, a new identifier is still refused once the history holds
    // 4,096.
    EXPECT_EQ(ask(9'000, "h"), transferError(Code::operationHistoryExhausted));
    // Closing empties the history. Closing a second time does not throw, and after closing every
    // request gets sessionClosed.
    client.state.close(client.registry, client.generation);
    EXPECT_EQ(client.state.operationHistoryCount(), 0);
    client.state.close(client.registry, client.generation);
    EXPECT_EQ(ask(9'001, "h"), transferError(Code::sessionClosed));
}

TEST(QUICTransferAuthorizationStateTest, OffersMustAnswerTheRequest) {
    Transfers transfers;
    End& host = transfers.host;
    transfers.request(Opener::client, operation(1), screenshot());
    const auto offer = [&](std::uint32_t number, QUICTransferOffer::Content content, std::uint64_t total) {
        return failure(
            [&] { host.state.makeOffer(operation(number), content, total, host.registry, host.generation); });
    };
    // The request was a PNG "shot-1". An offer with a different format, a different identifier or
    // a different family gives offerMismatch.
    EXPECT_EQ(offer(1, QUICTransferOffer::Screenshot{"shot-1", records::ScreenshotImageFormat::heic}, 10),
              transferError(Code::offerMismatch));
    EXPECT_EQ(offer(1, QUICTransferOffer::Screenshot{"shot-2", records::ScreenshotImageFormat::png}, 10),
              transferError(Code::offerMismatch));
    EXPECT_EQ(offer(1, QUICTransferOffer::SharedClipboard{"shot-1"}, 10), transferError(Code::offerMismatch));
    EXPECT_EQ(offer(1, QUICTransferOffer::Screenshot{"shot-1", records::ScreenshotImageFormat::png}, 10),
              "none");
    // After a matching offer, a second offer for the same operation gives unexpectedState.
    EXPECT_EQ(offer(1, QUICTransferOffer::Screenshot{"shot-1", records::ScreenshotImageFormat::png}, 10),
              transferError(Code::unexpectedState));
    EXPECT_EQ(offer(2, QUICTransferOffer::Screenshot{"shot-1", records::ScreenshotImageFormat::png}, 10),
              transferError(Code::operationNotRegistered));

    // A text item travels in memory: at most 32 MiB; a file may be larger.
    constexpr std::uint64_t fortyMiB = 40ULL * 1024 * 1024;
    transfers.request(Opener::client, operation(3), drag(0), dragItem(0, DragItem::Kind::text));
    EXPECT_EQ(offer(3, QUICTransferOffer::Drag{"drag-1", 0}, fortyMiB),
              transferError(Code::invalidByteCount));
    EXPECT_EQ(offer(3, QUICTransferOffer::Drag{"drag-1", 0}, 32ULL * 1024 * 1024), "none");
    transfers.request(Opener::client, operation(4), drag(1), dragItem(1));
    // A file item has no such limit, so the same 40 MiB is accepted.
    EXPECT_EQ(offer(4, QUICTransferOffer::Drag{"drag-1", 1}, fortyMiB), "none");
}

TEST(QUICTransferAuthorizationStateTest, ByteCountsAreExact) {
    Transfers transfers;
    End& host = transfers.host;
    End& client = transfers.client;
    const UUID id = operation(1);
    transfers.request(Opener::client, id, screenshot());
    transfers.offerAndAccept(Opener::host, id,
                             QUICTransferOffer::Screenshot{"shot-1", records::ScreenshotImageFormat::png},
                             100'000);
    auto stream = transfers.openStream(Opener::host, id);
    const auto record = [&](End& end, std::int64_t count) {
        return failure([&] { end.state.recordBytes(id, count, end.registry, end.generation); });
    };
    // Zero bytes and 65,537 bytes are refused in any single call. After the first 65,536 of
    // 100,000, 34,464 bytes remain, so 34,465 is refused. The second send of 34,463 leaves one
    // byte outstanding.
    EXPECT_EQ(record(host, 0), transferError(Code::invalidByteCount));
    EXPECT_EQ(record(host, 65'537), transferError(Code::invalidByteCount));
    transfers.send(Opener::host, stream, id, 65'536);
    EXPECT_EQ(record(host, 100'000 - 65'536 + 1), transferError(Code::invalidByteCount));
    transfers.send(Opener::host, stream, id, 100'000 - 65'536 - 1);
    // One byte short: the holder may not end the stream and stays streaming.
    EXPECT_EQ(failure([&] { host.state.finishTransfer(id, host.registry, host.generation); }),
              transferError(Code::incompleteTransfer));
    EXPECT_EQ(host.state.activeTransferCount(), 1);
    // The receiver seeing the stream end one byte short gives the operation up.
    EXPECT_EQ(failure([&] {
                  // When a stream ends short, the receiver drops the operation and the decoder is
                  // finished. The dropped operation is in the history, so later counts give
                  // operationAlreadyUsed.
                  client.state.finishReceiving(id, stream.decoder, client.registry, client.generation);
              }),
              transferError(Code::incompleteTransfer));
    EXPECT_EQ(client.state.pendingOperationCount(), 0);
    EXPECT_EQ(client.state.activeTransferCount(), 0);
    EXPECT_TRUE(stream.decoder.isFinished());
    EXPECT_EQ(record(client, 1), transferError(Code::operationAlreadyUsed));

    // The holder can still complete: 2 bytes exceed the one that remains, 1 byte fits exactly, and
    // then finishing succeeds.
    EXPECT_EQ(record(host, 2), transferError(Code::invalidByteCount));
    EXPECT_EQ(record(host, 1), "none");
    EXPECT_EQ(failure([&] { host.state.finishTransfer(id, host.registry, host.generation); }), "none");

    // A dragged item may be empty: zero bytes finish at once.
    const UUID empty = operation(2);
    transfers.request(Opener::client, empty, drag(), dragItem());
    // A total of zero accepts no bytes at all and can finish with no record sent.
    transfers.offerAndAccept(Opener::host, empty, QUICTransferOffer::Drag{"drag-1", 0}, 0);
    auto emptyStream = transfers.openStream(Opener::host, empty);
    EXPECT_EQ(failure([&] { host.state.recordBytes(empty, 1, host.registry, host.generation); }),
              transferError(Code::invalidByteCount));
    transfers.finish(Opener::host, emptyStream, empty);
    EXPECT_EQ(client.state.pendingOperationCount(), 0);
}

TEST(QUICTransferAuthorizationStateTest, CancellationAndRevocationMidStream) {
    Transfers transfers;
    End& host = transfers.host;
    End& client = transfers.client;
    const UUID id = operation(1);
    transfers.request(Opener::client, id, screenshot());
    transfers.offerAndAccept(Opener::host, id,
                             QUICTransferOffer::Screenshot{"shot-1", records::ScreenshotImageFormat::png},
                             200'000);
    auto stream = transfers.openStream(Opener::host, id);
    // One thousand of the 200,000 bytes have crossed the stream before the receiver cancels.
    transfers.send(Opener::host, stream, id, 1'000);

    // The receiver gives up: its registry cuts the stream off, the holder follows the cancellation.
    client.state.cancel(id, client.registry, client.generation);
    EXPECT_FALSE(client.registry.hasActiveTransfer(stream.header, client.generation));
    const Bytes next = stream.encoder.encode(QUICReliableRecordKind::transfer, Bytes(10, 1));
    // Once the registry has dropped the binding, the next record fails inside the decoder with a
    // stream error, not with a transfer error.
    EXPECT_EQ(failure([&] { stream.decoder.accept(next, 0, client.generation, client.registry); }),
              streamError(QUICReliableStreamError::Code::streamClosed));
    host.state.cancel(id, host.registry, host.generation);
    for (auto* end : {&client, &host}) {
        EXPECT_EQ(end->state.pendingOperationCount(), 0);
        EXPECT_EQ(end->state.activeTransferCount(), 0);
        // Cancelling again, or a finished operation, changes nothing.
        EXPECT_EQ(failure([&] { end->state.cancel(id, end->registry, end->generation); }), "none");
    }
    // Cancelling an identifier that neither request nor offer ever used is an error, while
    // cancelling a known one twice is not.
    EXPECT_EQ(failure([&] { host.state.cancel(operation(9), host.registry, host.generation); }),
              transferError(Code::operationNotRegistered));

    // Closing the session revokes what the receiver authorised, mid-stream too.
    const UUID second = operation(2);
    transfers.request(Opener::client, second, screenshot("shot-2"));
    transfers.offerAndAccept(Opener::host, second,
                             QUICTransferOffer::Screenshot{"shot-2", records::ScreenshotImageFormat::png},
                             10);
    auto secondStream = transfers.openStream(Opener::host, second);
    EXPECT_TRUE(client.registry.hasActiveTransfer(secondStream.header, client.generation));
    // Closing removes the stream binding that the receiver authorised, and the pending operation
    // goes with it.
    client.state.close(client.registry, client.generation);
    EXPECT_FALSE(client.registry.hasActiveTransfer(secondStream.header, client.generation));
    EXPECT_TRUE(client.state.isClosed());
    EXPECT_EQ(client.state.pendingOperationCount(), 0);
}

TEST(QUICTransferAuthorizationStateTest, AtMostFourStreamsAtOnce) {
    Transfers transfers;
    End& host = transfers.host;
    // Five operations are accepted, but only four may send at once.
    for (std::uint32_t number = 1; number <= 5; ++number) {
        transfers.request(Opener::client, operation(number), screenshot("s" + std::to_string(number)));
        transfers.offerAndAccept(
            Opener::host, operation(number),
            QUICTransferOffer::Screenshot{"s" + std::to_string(number), records::ScreenshotImageFormat::png},
            10);
    }
    for (std::uint32_t number = 1; number <= 4; ++number) {
        host.state.beginSending(operation(number), host.registry, host.generation);
    }
    EXPECT_EQ(failure([&] { host.state.beginSending(operation(5), host.registry, host.generation); }),
              transferError(Code::channelLimitExceeded));
    EXPECT_EQ(host.state.activeTransferCount(), 4);
    // Cancelling one sending operation frees a slot, so the fifth can then begin.
    host.state.cancel(operation(1), host.registry, host.generation);
    EXPECT_EQ(failure([&] { host.state.beginSending(operation(5), host.registry, host.generation); }),
              "none");
}

TEST(QUICTransferAuthorizationStateTest, ContextAndStreamChecks) {
    Transfers transfers;
    End& client = transfers.client;
    End& host = transfers.host;
    const auto ask = [&](const QUICReliableChannelRegistry& registry, std::uint64_t generation) {
        return failure([&] {
            client.state.makeRequest(operation(1), screenshot(), std::nullopt, registry, generation);
        });
    };
    // The generation must match the registry. Adding one to it, or passing the host's registry
    // with the client's generation, gives staleGeneration.
    EXPECT_EQ(ask(client.registry, client.generation + 1), transferError(Code::staleGeneration));
    EXPECT_EQ(ask(host.registry, client.generation), transferError(Code::staleGeneration));
    const QUICReliableChannelRegistry foreign(uuid("99999999-4455-6677-8899-AABBCCDDEEFF"), client.generation,
                                              1'000);
    // A registry for another session gives wrongSession. A fresh registry with the right session
    // and generation that never went through authentication gives authenticationRequired.
    EXPECT_EQ(ask(foreign, client.generation), transferError(Code::wrongSession));
    const QUICReliableChannelRegistry unauthenticated(sessionIdentifier(), client.generation, 1'000);
    EXPECT_EQ(ask(unauthenticated, client.generation), transferError(Code::authenticationRequired));

    // A zero session identifier, or generation 0, is refused when the ledger is built.
    EXPECT_EQ(failure([&] { QUICTransferAuthorizationState(UUID{}, 1, Opener::host, {}); }),
              transferError(Code::invalidConfiguration));
    EXPECT_EQ(failure([&] { QUICTransferAuthorizationState(sessionIdentifier(), 0, Opener::host, {}); }),
              transferError(Code::invalidConfiguration));

    // A stream may be read only once the receiver authorised it and the registry bound it.
    const UUID id = operation(1);
    transfers.request(Opener::client, id, screenshot());
    const QUICStreamHeader header(QUICStreamKind::transfer, Opener::host, sessionIdentifier(), 1, id);
    // The operation is only requested, not offered and accepted, so the receiver cannot take its
    // stream yet.
    EXPECT_EQ(failure([&] { client.state.beginReceiving(header, client.registry, client.generation); }),
              transferError(Code::unexpectedState));
    const QUICStreamHeader fromClient(QUICStreamKind::transfer, Opener::client, sessionIdentifier(), 1, id);
    // The client asked for this screenshot, so a stream it opened itself cannot carry the data to
    // it.
    EXPECT_EQ(failure([&] { client.state.beginReceiving(fromClient, client.registry, client.generation); }),
              transferError(Code::wrongSender));
    const QUICStreamHeader priority(QUICStreamKind::priority, Opener::host, sessionIdentifier(), 1,
                                    QUICReliableStreamCodec::zeroIdentifier);
    // A header of a kind other than transfer is refused here with wrongSession.
    EXPECT_EQ(failure([&] { client.state.beginReceiving(priority, client.registry, client.generation); }),
              transferError(Code::wrongSession));
}

}  // namespace
}  // namespace olvista
