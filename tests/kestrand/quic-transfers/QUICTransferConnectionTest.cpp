/*
 * Exercises QUICTransferConnection between two linked sides, host and client, provided by the
 * BackToBackTransfers fixture. The tests cover requests, offers, chunked sends over pipe streams,
 * cancellation, close, creation checks and the pending-operation limit. Each operation is launched
 * with run, and its done flag, error and value are then inspected. Without installHandlers every
 * gated operation is refused. With handlers installed, each side records what it sees into lists
 * such as requests, received, finished, cancelled and sent. Flags such as holdsRequests,
 * holdsControl, holdsChunks and holdsSends pause delivery so an operation can be caught in a given
 * phase; releaseHeld and settle then let it finish.
 */
#include <gtest/gtest.h>

#include "olvista/quic-session/QUICReliableRecordEncoder.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"
#include "tests/kestrand/quic-transfers/BackToBackTransfers.hpp"

namespace kestrand::testing {
namespace {

using ConnectionError = QUICTransferConnectionError;
using olvista::QUICControlMessage;
using Testing = QUICTransferConnectionTesting;

// --- Without a handler set (the production configuration).

TEST_F(BackToBackTransfers, WithoutHandlersEveryGatedOperationRefusesAndChangesNothing) {
    const auto identifier = uuidOf(1);
    auto& connection = *host.connection;
    // The count taken here proves later that none of the refused calls leaves a pending operation
    // behind.
    const auto pendingBefore = Testing::ledger(connection).pendingOperationCount();

    auto requested = run(connection.request(identifier, clipboardToClient("r1"), {}));
    EXPECT_EQ(codeOf<ConnectionError>(requested->error), ConnectionError::Code::handlersNotInstalled);
    // The list holds a ping, a cancellation and a transfer request, and all three are refused with
    // the same code. Without handlers, receive refuses before it looks at the message kind; the
    // last test in this file shows that with handlers, another kind is simply answered "not a
    // transfer message".
    for (const QUICControlMessage& message :
         {QUICControlMessage{olvista::ControlMessage::make<olvista::ControlMessageKind::ping>({1})},
          QUICControlMessage{QUICControlMessage::TransferCancellation{identifier}},
          QUICControlMessage{olvista::QUICTransferRequest(identifier, clipboardToClient("r1"))}}) {
        auto received = run(connection.receive(message, {}));
        EXPECT_EQ(codeOf<ConnectionError>(received->error), ConnectionError::Code::handlersNotInstalled);
    }
    auto offered = run(connection.offer(identifier, clipboardOffer("r1"), 10));
    EXPECT_EQ(codeOf<ConnectionError>(offered->error), ConnectionError::Code::handlersNotInstalled);
    auto chunk = run(connection.sendChunk(identifier, {1, 2}, false));
    EXPECT_EQ(codeOf<ConnectionError>(chunk->error), ConnectionError::Code::handlersNotInstalled);

    auto state = std::make_shared<PipeState>();
    olvista::QUICStreamHeader header(olvista::QUICStreamKind::transfer, olvista::QUICStreamOpener::client,
                                     sessionIdentifier, 1, identifier);
    // Even though the stream is refused, it is both cancelled and finished exactly once, as the
    // two checks below show.
    auto accepted = run(connection.acceptInboundStream(makePipeStream(state), header));
    EXPECT_EQ(codeOf<ConnectionError>(accepted->error), ConnectionError::Code::handlersNotInstalled);
    EXPECT_EQ(state->cancelCount, 1);
    EXPECT_EQ(state->finishCount, 1);

    // Cancel completes without error but marks nothing as cancelled and sends nothing to the peer.
    auto cancelled = run(connection.cancel(identifier, true));
    EXPECT_TRUE(cancelled->done);
    EXPECT_FALSE(Testing::wasCancelled(connection, identifier));
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(Testing::ledger(connection).pendingOperationCount(), pendingBefore);
    expectQuiet(host);

    // Close works without handlers. Afterwards a request fails with closed rather than
    // handlersNotInstalled, so the closed check comes first.
    auto closed = run(connection.close());
    EXPECT_TRUE(closed->done);
    EXPECT_TRUE(Testing::registry(connection).isClosed());
    auto afterClose = run(connection.request(identifier, clipboardToClient("r1"), {}));
    EXPECT_EQ(codeOf<ConnectionError>(afterClose->error), ConnectionError::Code::closed);
}

TEST_F(BackToBackTransfers, CreationRefusesARegistryInUseOrAnIdentityRegistryOfAnotherRole) {
    QUICTransferConnection::Callbacks callbacks;
    callbacks.isCurrent = [] { return true; };
    callbacks.sendControl = [](QUICControlMessage) -> asio::awaitable<void> { co_return; };
    callbacks.openStream = [](olvista::QUICStreamHeader) -> asio::awaitable<QUICTransferStream> {
        co_return QUICTransferStream{};
    };
    // Every connection built here has the local role host. authenticate chooses an authenticated
    // registry or a plain one, and identityRole sets the role of the identity registry.
    const auto makeWith = [&](bool authenticate, olvista::QUICStreamOpener identityRole) {
        auto registry = authenticate
                            ? authenticatedRegistry(1'000'000)
                            : olvista::QUICReliableChannelRegistry(sessionIdentifier, generation, 1'000'000);
        auto identities = std::make_shared<QUICChannelIdentityRegistry>(sessionIdentifier, generation,
                                                                        identityRole, [] { return true; });
        return QUICTransferConnection::make(context.get_executor(), std::move(registry),
                                            olvista::QUICStreamOpener::host, identities, defaultFeatures(),
                                            callbacks);
    };
    // Only an authenticated registry paired with a host-role identity registry is accepted.
    EXPECT_NO_THROW(makeWith(true, olvista::QUICStreamOpener::host));
    // The two refused cases are an unauthenticated registry with a host identity registry, and an
    // authenticated registry whose identity registry has the client role.
    for (const auto& [authenticate, role] : {std::pair{false, olvista::QUICStreamOpener::host},
                                             std::pair{true, olvista::QUICStreamOpener::client}}) {
        try {
            makeWith(authenticate, role);
            // Reached only if make returns instead of throwing.
            ADD_FAILURE() << "created";
        } catch (const ConnectionError& error) {
            EXPECT_EQ(error.code, ConnectionError::Code::invalidConfiguration);
        }
    }
}

// --- Whole transfers through the handler seam.

TEST_F(BackToBackTransfers, AClipboardOf200000BytesArrivesWholeInFourRecords) {
    installHandlers();
    const auto identifier = uuidOf(2);
    requestClipboard(identifier);
    ASSERT_EQ(host.requests.size(), 1u);
    offerClipboard(identifier, 200'000);
    ASSERT_EQ(host.openedPipes.size(), 1u);

    const auto data = patternBytes(200'000);
    // Chunks start at offsets 0, 65,536, 131,072 and 196,608. The last chunk holds 200,000 −
    // 196,608 = 3,392 bytes and carries the final flag, which gives four records.
    for (std::size_t offset = 0; offset < data.size(); offset += 65'536) {
        const auto end = std::min(data.size(), offset + 65'536);
        auto sent = run(host.connection->sendChunk(
            identifier, std::vector<std::uint8_t>(data.begin() + offset, data.begin() + end),
            end == data.size()));
        ASSERT_FALSE(sent->error);
    }
    EXPECT_EQ(client.received, data);
    EXPECT_EQ(client.chunkCount, 4u);
    ASSERT_EQ(client.finished.size(), 1u);
    EXPECT_EQ(client.finished.front().totalByteCount(), 200'000u);
    // Every chunk delivered to the client carries the same offer as the finished transfer.
    for (const auto& offer : client.chunkOffers) {
        EXPECT_EQ(offer, client.finished.front());
    }
    EXPECT_TRUE(client.streamErrors.empty());
    EXPECT_TRUE(client.cancelled.empty());
    EXPECT_TRUE(host.cancelled.empty());
    EXPECT_EQ(host.openedPipes.front()->finishCount, 2);  // the holder's end and the reader's end
    // Once the transfer finishes, the client's registry holds no reserved bytes.
    EXPECT_EQ(Testing::registry(*client.connection).reservedByteCount(), 0);
    expectQuiet(client);
    expectQuiet(host);
}

TEST_F(BackToBackTransfers, AResumedDragCarriesOnlyTheItemsRemainder) {
    installHandlers();
    olvista::control_message::DragItem item;
    item.index = 0;
    item.kind = olvista::control_message::DragItem::Kind::file;
    item.name = "report.pdf";
    item.typeIdentifier = "com.adobe.pdf";
    item.byteCount = 600'000;
    client.expectedDragItem = item;
    const auto identifier = uuidOf(3);
    olvista::transfer_records::DragTransferRequest drag;
    drag.sessionIdentifier = "drag-1";
    drag.itemIndex = 0;
    drag.startChunkIndex = 2;

    auto requested = run(host.connection->request(identifier, drag, item));
    ASSERT_FALSE(requested->error);
    ASSERT_EQ(client.requests.size(), 1u);
    // Resuming at chunk 2 with 262,144 bytes per drag chunk skips 524,288 bytes, leaving 600,000 −
    // 524,288 = 75,712 bytes.
    const std::uint64_t remaining = 600'000 - 2 * 262'144;
    ASSERT_EQ(remaining, 75'712u);
    auto offered =
        run(client.connection->offer(identifier, olvista::QUICTransferOffer::Drag{"drag-1", 0}, remaining));
    ASSERT_FALSE(offered->error);
    const auto data = patternBytes(remaining, 9);
    // The remainder goes as 65,536 bytes, then a final chunk of 75,712 − 65,536 = 10,176 bytes.
    auto first = run(client.connection->sendChunk(identifier, {data.begin(), data.begin() + 65'536}, false));
    auto last = run(client.connection->sendChunk(identifier, {data.begin() + 65'536, data.end()}, true));
    ASSERT_FALSE(first->error);
    ASSERT_FALSE(last->error);
    EXPECT_EQ(host.received, data);
    ASSERT_EQ(host.finished.size(), 1u);
    EXPECT_EQ(host.finished.front().totalByteCount(), 75'712u);
    expectQuiet(client);
    expectQuiet(host);
}

// Three 3-byte transfers are used. An empty non-final chunk is refused and removes the operation.
// An empty final chunk sent after 0 of 3 bytes is incomplete. An empty final chunk sent after all
// 3 bytes ends the stream with one more send on the pipe.
TEST_F(BackToBackTransfers, AFinalEmptyChunkEndsTheStreamOnlyOnceEveryByteWasWritten) {
    installHandlers();
    const auto identifier = uuidOf(4);
    requestClipboard(identifier);
    offerClipboard(identifier, 3);
    auto early = run(host.connection->sendChunk(identifier, {}, false));
    EXPECT_EQ(codeOf<ConnectionError>(early->error), ConnectionError::Code::invalidChunk);
    EXPECT_FALSE(Testing::hasOperation(*host.connection, identifier));

    const auto second = uuidOf(5);
    requestClipboard(second, "r2");
    offerClipboard(second, 3, "r2");
    auto shortFinal = run(host.connection->sendChunk(second, {}, true));
    EXPECT_EQ(codeOf<olvista::QUICTransferAuthorizationError>(shortFinal->error),
              olvista::QUICTransferAuthorizationError::Code::incompleteTransfer);

    const auto third = uuidOf(6);
    requestClipboard(third, "r3");
    offerClipboard(third, 3, "r3");
    ASSERT_FALSE(run(host.connection->sendChunk(third, {1, 2, 3}, false))->error);
    // Counting sends on the pipe shows that the empty final chunk still produces exactly one send.
    const int sendsBefore = host.openedPipes.back()->sendCount;
    ASSERT_FALSE(run(host.connection->sendChunk(third, {}, true))->error);
    EXPECT_EQ(host.openedPipes.back()->sendCount, sendsBefore + 1);
    EXPECT_EQ(client.received, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(client.finished.size(), 1u);
    // The two refused transfers were cancelled on both sides, the peer told.
    EXPECT_EQ(client.cancelled, (std::vector<olvista::UUID>{identifier, second}));
    expectQuiet(client);
    expectQuiet(host);
}

// A chunk of 65,536 bytes is written; one byte more is refused and cancels the operation. A read
// of 65,536 bytes is taken; one of 65,537 is refused by the reader.
TEST_F(BackToBackTransfers, ChunksAndReadsAreBoundedAt65536Bytes) {
    installHandlers();
    // readsWhole sets the pipe's ignoresMaximum so the reader takes a whole record in one read.
    // holderRefuses marks the cases where sendChunk itself fails, rather than the reader.
    struct Case {
        std::size_t chunkByteCount;
        bool readsWhole;
        bool accepted;
        bool holderRefuses;
    };
    // The third and fourth rows imply a 24-byte record header, since 65,536 − 65,512 = 24. One
    // byte more, 65,513 + 24 = 65,537, goes past the reader's bound.
    const Case cases[] = {
        {65'536, false, true, false},
        {65'537, false, false, true},
        {65'512, true, true, false},   // record header + payload = a read of 65,536
        {65'513, true, false, false},  // a read of 65,537
    };
    // The counter gives each case its own identifier and request name, r10 to r13.
    std::uint8_t next = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunkByteCount);
        const auto identifier = uuidOf(next);
        const std::string requestIdentifier = "r" + std::to_string(next++);
        // Clearing the client's records lets each case be checked on its own.
        client.received.clear();
        client.finished.clear();
        client.cancelled.clear();
        requestClipboard(identifier, requestIdentifier);
        offerClipboard(identifier, c.chunkByteCount, requestIdentifier);
        host.openedPipes.back()->ignoresMaximum = c.readsWhole;
        auto sent = run(host.connection->sendChunk(identifier, patternBytes(c.chunkByteCount), true));
        if (c.holderRefuses) {
            EXPECT_EQ(codeOf<ConnectionError>(sent->error), ConnectionError::Code::invalidChunk);
        } else {
            EXPECT_FALSE(sent->error);
        }
        if (c.accepted) {
            EXPECT_EQ(client.received.size(), c.chunkByteCount);
            EXPECT_EQ(client.finished.size(), 1u);
        } else {
            EXPECT_TRUE(client.received.empty());
            EXPECT_EQ(client.cancelled, (std::vector<olvista::UUID>{identifier}));
        }
        // When the holder accepts the chunk but the reader refuses it, the refusal shows up as an
        // invalidChunk stream error on the client.
        if (!c.accepted && !c.holderRefuses) {
            ASSERT_FALSE(client.streamErrors.empty());
            EXPECT_EQ(codeOf<ConnectionError>(client.streamErrors.back()),
                      ConnectionError::Code::invalidChunk);
        }
        expectQuiet(client);
        expectQuiet(host);
    }
}

TEST_F(BackToBackTransfers, ASecondChunkWhileOneIsWrittenIsRefusedAndTheFirstGoesOn) {
    installHandlers();
    const auto identifier = uuidOf(20);
    requestClipboard(identifier);
    offerClipboard(identifier, 4);
    // Holding sends keeps the first chunk's write unfinished, so a second chunk arrives while one
    // is still being written.
    host.openedPipes.back()->holdsSends = true;
    auto first = run(host.connection->sendChunk(identifier, {1, 2}, false));
    // The second chunk fails at once with concurrentSend while the first is still pending.
    auto second = run(host.connection->sendChunk(identifier, {3, 4}, true));
    EXPECT_EQ(codeOf<ConnectionError>(second->error), ConnectionError::Code::concurrentSend);
    EXPECT_FALSE(first->done);
    host.openedPipes.back()->holdsSends = false;
    // Resuming the held writers lets the first chunk complete normally.
    for (auto& waiter : host.openedPipes.back()->heldSends) {
        waiter->resume();
    }
    settle(context);
    EXPECT_TRUE(first->done);
    EXPECT_FALSE(first->error);
    // The refused bytes can be sent again once the first write has ended, completing 4 of 4 bytes.
    ASSERT_FALSE(run(host.connection->sendChunk(identifier, {3, 4}, true))->error);
    EXPECT_EQ(client.received, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// --- Cancellation and close at each phase.

enum class Phase { requested, offered, streaming };

// requesterActs chooses whether the client, which requested, or the host, which holds the data,
// performs the cancel or close.
struct PhaseCase {
    Phase phase;
    bool requesterActs;
};

class TransferPhases : public BackToBackTransfers, public ::testing::WithParamInterface<PhaseCase> {
protected:
    // Brings one clipboard transfer (client requests, host holds) to the phase. In the offered
    // phase the host's offer waits for its stream, since the client's authorisation is held.
    std::shared_ptr<Launched<void>> reach(Phase phase, const olvista::UUID& identifier) {
        // Only the requested phase holds the host's request handling, so the request stays pending
        // on the host.
        installHandlers();
        host.holdsRequests = phase == Phase::requested;
        requestClipboard(identifier);
        if (phase == Phase::requested) {
            return nullptr;
        }
        // In the offered phase the client holds its control messages, so the client's
        // authorisation never reaches the host and the host's offer keeps waiting for its stream.
        client.holdsControl = phase == Phase::offered;
        auto offered = run(host.connection->offer(identifier, clipboardOffer("r1"), 10));
        if (phase == Phase::offered) {
            EXPECT_FALSE(offered->done);
            return offered;
        }
        // In the streaming phase the client holds chunks after the first one; 4 of the 10 offered
        // bytes have arrived, as chunkCount 1 shows.
        client.holdsChunks = true;
        // Four of the ten offered bytes go out non-final, so the operation stays open mid-stream
        // for the actor to cancel or close.
        EXPECT_FALSE(run(host.connection->sendChunk(identifier, patternBytes(4), false))->error);
        EXPECT_EQ(client.chunkCount, 1u);
        return offered;
    }
};

TEST_P(TransferPhases, CancellingFromEitherSideEndsTheOperationOnBoth) {
    const auto [phase, requesterActs] = GetParam();
    const auto identifier = uuidOf(30);
    auto offered = reach(phase, identifier);
    TransferSide& actor = requesterActs ? client : host;
    TransferSide& other = requesterActs ? host : client;
    auto cancelled = run(actor.connection->cancel(identifier, true));
    // Every hold is lifted so the cancellation messages and any cleanup can run to the end before
    // the checks.
    client.holdsControl = false;
    client.holdsChunks = false;
    client.releaseHeld();
    host.releaseHeld();
    settle(context);
    EXPECT_TRUE(cancelled->done);
    EXPECT_EQ(actor.cancelled, (std::vector<olvista::UUID>{identifier}));
    EXPECT_EQ(other.cancelled, (std::vector<olvista::UUID>{identifier}));
    EXPECT_TRUE(Testing::wasCancelled(*actor.connection, identifier));
    // In the offered phase, the held offer ends with an error once its operation is cancelled.
    if (offered && phase == Phase::offered) {
        ASSERT_TRUE(offered->done);
        EXPECT_TRUE(offered->error);
    }
    for (const auto& pipe : host.openedPipes) {
        EXPECT_GE(pipe->cancelCount, 1);
        EXPECT_GE(pipe->finishCount, 1);
    }
    // A late send of the remaining 6 bytes with the final flag must fail, and the client must
    // finish nothing.
    auto late = run(host.connection->sendChunk(identifier, patternBytes(6), true));
    EXPECT_TRUE(late->error);
    EXPECT_TRUE(client.finished.empty());
    expectQuiet(client);
    expectQuiet(host);
}

TEST_P(TransferPhases, ClosingEitherSideEndsItsOperationWithoutTellingThePeer) {
    const auto [phase, requesterActs] = GetParam();
    const auto identifier = uuidOf(31);
    auto offered = reach(phase, identifier);
    TransferSide& actor = requesterActs ? client : host;
    const auto sentBefore = actor.sent.size();
    // Closing twice shows that a second close also completes.
    auto closed = run(actor.connection->close());
    auto second = run(actor.connection->close());
    client.holdsControl = false;
    client.holdsChunks = false;
    client.releaseHeld();
    host.releaseHeld();
    settle(context);
    EXPECT_TRUE(closed->done);
    EXPECT_TRUE(second->done);
    EXPECT_EQ(actor.cancelled, (std::vector<olvista::UUID>{identifier}));
    // Only messages sent after the close are checked; none of them may be a transfer cancellation.
    for (std::size_t i = sentBefore; i < actor.sent.size(); ++i) {
        EXPECT_FALSE(std::holds_alternative<QUICControlMessage::TransferCancellation>(actor.sent[i].value));
    }
    EXPECT_FALSE(Testing::hasHandlers(*actor.connection));
    EXPECT_EQ(Testing::operationCount(*actor.connection), 0u);
    EXPECT_FALSE(Testing::wasCancelled(*actor.connection, identifier));
    // Only when the holder closes during the offered phase is the pending offer its own, so it
    // ends with the closed code.
    if (offered && phase == Phase::offered && !requesterActs) {
        ASSERT_TRUE(offered->done);
        EXPECT_EQ(codeOf<ConnectionError>(offered->error), ConnectionError::Code::closed);
    }
    for (const auto& pipe : host.openedPipes) {
        EXPECT_GE(pipe->cancelCount, 1);
        EXPECT_GE(pipe->finishCount, 1);
    }
    EXPECT_EQ(Testing::taskCount(*actor.connection), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EachPhase, TransferPhases,
    ::testing::Values(PhaseCase{Phase::requested, true}, PhaseCase{Phase::requested, false},
                      PhaseCase{Phase::offered, true}, PhaseCase{Phase::offered, false},
                      PhaseCase{Phase::streaming, true}, PhaseCase{Phase::streaming, false}),
    [](const auto& info) {
        const char* phase = info.param.phase == Phase::requested ? "Requested"
                            : info.param.phase == Phase::offered ? "Offered"
                                                                 : "Streaming";
        return std::string(phase) + (info.param.requesterActs ? "ByRequester" : "ByHolder");
    });

TEST_F(BackToBackTransfers, AWaitingOfferWhoseCallerIsCancelledCancelsTheOperationAndTellsThePeer) {
    installHandlers();
    const auto identifier = uuidOf(40);
    requestClipboard(identifier);
    client.holdsControl = true;
    auto offered = run(host.connection->offer(identifier, clipboardOffer("r1"), 10));
    ASSERT_FALSE(offered->done);
    // The offer's own task is cancelled while it waits for the held authorisation.
    offered->task.cancel();
    settle(context);
    ASSERT_TRUE(offered->done);
    EXPECT_TRUE(isCancelled(offered->error));
    EXPECT_FALSE(Testing::hasOperation(*host.connection, identifier));
    // The last message the host sent tells the client the operation was cancelled.
    EXPECT_TRUE(std::holds_alternative<QUICControlMessage::TransferCancellation>(host.sent.back().value));
    client.holdsControl = false;
    client.releaseHeld();
    settle(context);
    // The authorisation that arrives late for the cancelled operation is dropped.
    EXPECT_TRUE(host.receiveErrors.empty());
    EXPECT_TRUE(host.openedPipes.empty());
}

// --- The pending-operation limit.

TEST_F(BackToBackTransfers, SixteenOperationsArePendingAtMostAndACancelledOneCountsUntilItsCleanupEnds) {
    installHandlers();
    host.holdsRequests = true;
    // Holding the host's request handling keeps all 16 requests, with identifiers 100 to 115,
    // pending on both sides.
    for (std::uint8_t i = 0; i < 16; ++i) {
        requestClipboard(uuidOf(static_cast<std::uint8_t>(100 + i)), "r" + std::to_string(i));
    }
    auto local = run(client.connection->request(uuidOf(200), clipboardToClient("r16"), {}));
    EXPECT_EQ(codeOf<olvista::QUICTransferAuthorizationError>(local->error),
              olvista::QUICTransferAuthorizationError::Code::operationLimitExceeded);
    // The host refuses a seventeenth request from the peer too, so each side enforces the limit.
    auto fromPeer = run(host.connection->receive(
        QUICControlMessage{olvista::QUICTransferRequest(uuidOf(201), clipboardToClient("r17"))}, {}));
    EXPECT_EQ(codeOf<olvista::QUICTransferAuthorizationError>(fromPeer->error),
              olvista::QUICTransferAuthorizationError::Code::operationLimitExceeded);

    // A cancelled operation keeps its place while its cleanup still waits to tell the peer.
    client.holdsControl = true;
    // With the client's control messages held, the cancellation cannot be sent yet, so its cleanup
    // and the cancel call stay unfinished.
    auto cancelled = run(client.connection->cancel(uuidOf(100), true));
    EXPECT_FALSE(cancelled->done);
    // The cancelled operation still takes up a place.
    auto stillFull = run(client.connection->request(uuidOf(202), clipboardToClient("r18"), {}));
    EXPECT_EQ(codeOf<olvista::QUICTransferAuthorizationError>(stillFull->error),
              olvista::QUICTransferAuthorizationError::Code::operationLimitExceeded);
    client.holdsControl = false;
    client.releaseHeld();
    settle(context);
    EXPECT_TRUE(cancelled->done);
    // Once the cleanup has finished, its place frees up and a new request succeeds.
    auto afterCleanup = run(client.connection->request(uuidOf(203), clipboardToClient("r19"), {}));
    EXPECT_FALSE(afterCleanup->error);
    // The host's held requests are released so that nothing is left waiting when the test ends.
    host.holdsRequests = false;
    host.releaseHeld();
    settle(context);
}

TEST_F(BackToBackTransfers, ASecondStreamForOneOperationIsRefusedAndTheFirstGoesOn) {
    installHandlers();
    const auto identifier = uuidOf(50);
    requestClipboard(identifier);
    offerClipboard(identifier, 2);
    auto state = std::make_shared<PipeState>();
    olvista::QUICStreamHeader header(olvista::QUICStreamKind::transfer, olvista::QUICStreamOpener::host,
                                     sessionIdentifier, 99, identifier);
    // A second stream for an operation that already has one is refused with invalidConfiguration.
    // That stream is cancelled and finished once, and the operation itself is not cancelled.
    auto second = run(client.connection->acceptInboundStream(makePipeStream(state), header));
    EXPECT_EQ(codeOf<ConnectionError>(second->error), ConnectionError::Code::invalidConfiguration);
    EXPECT_EQ(state->cancelCount, 1);
    EXPECT_EQ(state->finishCount, 1);
    ASSERT_FALSE(run(host.connection->sendChunk(identifier, {7, 8}, true))->error);
    EXPECT_EQ(client.received, (std::vector<std::uint8_t>{7, 8}));
    EXPECT_TRUE(client.cancelled.empty());
}

TEST_F(BackToBackTransfers, AHandlerFailureCancelsTheOperationAndTellsThePeer) {
    installHandlers();
    auto handlers = recordingHandlers(&host);
    // The co_return after the throw makes the lambda a coroutine, so the failure arrives when it
    // is awaited rather than when it is called.
    handlers.onRequest = [](olvista::QUICTransferRequest) -> asio::awaitable<void> {
        throw ConnectionError(ConnectionError::Code::invalidChunk);
        co_return;
    };
    Testing::installHandlers(*host.connection, handlers);
    const auto identifier = uuidOf(60);
    requestClipboard(identifier);
    // The handler's failure cancels the operation on the host and is passed on to the client.
    EXPECT_EQ(host.cancelled, (std::vector<olvista::UUID>{identifier}));
    EXPECT_EQ(client.cancelled, (std::vector<olvista::UUID>{identifier}));
    expectQuiet(client);
    expectQuiet(host);
}

TEST_F(BackToBackTransfers, ASessionNoLongerCurrentClosesEveryOperation) {
    installHandlers();
    // Once the client reports it is no longer current, its requests fail with closed and nothing
    // is sent.
    client.current = false;
    auto requested = run(client.connection->request(uuidOf(70), clipboardToClient("r1"), {}));
    EXPECT_EQ(codeOf<ConnectionError>(requested->error), ConnectionError::Code::closed);
    EXPECT_TRUE(client.sent.empty());
}

TEST_F(BackToBackTransfers, AReceiveOfAnotherKindIsNotATransferMessage) {
    installHandlers();
    auto received = run(host.connection->receive(
        QUICControlMessage{QUICControlMessage::AudioConfigurationAcknowledgment{1}}, {}));
    // A message of another kind gives a value of false without an error, meaning it is not a
    // transfer message.
    ASSERT_TRUE(received->value);
    EXPECT_FALSE(*received->value);
    expectQuiet(host);
}

}  // namespace
}  // namespace kestrand::testing
