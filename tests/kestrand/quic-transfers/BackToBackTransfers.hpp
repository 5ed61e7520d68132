/*
 * Wires a client and a host QUICTransferConnection of one session back to back on a single asio
 * io_context, so tests can drive both ends without a network. Each TransferSide holds one
 * connection plus vectors that record what its callbacks send and what its handlers receive. A
 * control message sent by one side is recorded on the sender, then started as a separate task that
 * hands it to the peer's connection, or to the peer's deliver function when that is set. An opened
 * stream is an in-memory pipe whose header the peer reads and accepts in its own task. The hold
 * flags let a test park a handler or a send until it calls releaseHeld, and run launches an
 * operation and settles the context before returning its Launched record.
 */
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/kestrand/quic-transfers/TransferTestSupport.hpp"

namespace kestrand::testing {

// One end of a session as the transfer connection sees it: its callbacks lead to the other end's
// connection, as the session connection would carry them, and its handlers record what arrives.
struct TransferSide {
    // Decides which side the connection, the identity registry and readStreamHeader act as; the
    // fixture constructor sets it before connect reads it.
    olvista::QUICStreamOpener role = olvista::QUICStreamOpener::client;
    // Read by the connection's isCurrent callback and by the identity registry on each call, so a
    // test may flip it to false mid-run.
    bool current = true;
    std::shared_ptr<QUICChannelIdentityRegistry> identities;
    // Null until connect runs; sendControlTo skips delivery to a peer whose connection is still
    // null.
    std::shared_ptr<QUICTransferConnection> connection;
    // Non-owning; points at the other member of the same fixture, which outlives both connections.
    TransferSide* peer = nullptr;

    // Every control message this side's connection sent, recorded before any hold, so it also
    // lists sends that are still parked.
    std::vector<olvista::QUICControlMessage> sent;
    std::vector<olvista::QUICTransferRequest> requests;
    std::vector<olvista::QUICTransferOffer> chunkOffers;
    // Bytes of every chunk this side's onChunk handler received, appended in arrival order;
    // chunkCount counts the calls, so 10 bytes in two chunks leave 10 bytes here and a count of 2.
    std::vector<std::uint8_t> received;
    std::size_t chunkCount = 0;
    std::vector<olvista::QUICTransferOffer> finished;
    std::vector<olvista::UUID> cancelled;
    std::vector<std::exception_ptr> receiveErrors;
    std::vector<std::exception_ptr> streamErrors;
    // Keeps the pipe state of each stream this side opened alive and reachable for inspection.
    std::vector<std::shared_ptr<PipeState>> openedPipes;
    // Passed to receive with each incoming control message when deliver is unset.
    std::optional<olvista::control_message::DragItem> expectedDragItem;
    // When set, incoming control messages go through it, as the session transport hands them on.
    std::function<asio::awaitable<void>(olvista::QUICControlMessage)> deliver;

    // While set, the matching handler parks until the test releases it.
    bool holdsRequests = false;
    bool holdsChunks = false;
    bool holdsControl = false;
    // Waiters of parked handlers and parked sends alike, resumed together by releaseHeld.
    std::vector<std::shared_ptr<platform::Waiter<void>>> held;
    // Counts only the control sends that parked, which held alone does not tell apart from parked
    // handlers.
    int heldControlCount = 0;

    // Moves the list out first, so a waiter that parks again while being resumed lands in the
    // emptied held and waits for the next release instead of joining this loop; clear puts the
    // moved-from vector into a known empty state.
    void releaseHeld() {
        auto waiting = std::move(held);
        held.clear();
        for (auto& waiter : waiting) {
            waiter->resume();
        }
    }
};

// Suspends the calling coroutine until releaseHeld resumes it; if the test never releases, the
// coroutine stays parked and its operation never finishes.
inline asio::awaitable<void> park(TransferSide& side) {
    auto waiter = platform::Waiter<void>::make();
    side.held.push_back(waiter);
    auto waitCall = waiter->wait();
    co_await std::move(waitCall);
}

// Runs as a detached task, so exceptions are caught and stored in receiveErrors for the test to
// check instead of escaping the task.
inline asio::awaitable<void> peerReceives(TransferSide* side, olvista::QUICControlMessage message) {
    try {
        if (side->deliver) {
            auto delivering = side->deliver(std::move(message));
            co_await std::move(delivering);
            co_return;
        }
        auto receiveCall = side->connection->receive(std::move(message), side->expectedDragItem);
        co_await std::move(receiveCall);
    } catch (...) {
        side->receiveErrors.push_back(std::current_exception());
    }
}

// Implements the sendControl callback: the send completes once the message is recorded and any
// hold is released, not when the peer has handled it, because delivery is started as its own task
// on the context.
inline asio::awaitable<void> sendControlTo(TransferSide* side, asio::io_context* context,
                                           olvista::QUICControlMessage message) {
    side->sent.push_back(message);
    if (side->holdsControl) {
        ++side->heldControlCount;
        co_await park(*side);
    }
    if (side->peer->connection) {
        platform::Task<void>::start(*context, peerReceives(side->peer, std::move(message)));
    }
}

// Plays the peer's part for an opened stream: the header is read from the stream, checked against
// the session and the peer's role, then the stream goes to acceptInboundStream; a failure in
// either step lands in streamErrors.
inline asio::awaitable<void> peerAcceptsStream(TransferSide* side, QUICTransferStream stream,
                                               olvista::UUID sessionIdentifier) {
    try {
        auto readStreamHeaderCall = readStreamHeader(stream, sessionIdentifier, side->role);
        auto header = co_await std::move(readStreamHeaderCall);
        auto acceptInboundStreamCall = side->connection->acceptInboundStream(stream, header);
        co_await std::move(acceptInboundStreamCall);
    } catch (...) {
        side->streamErrors.push_back(std::current_exception());
    }
}

// The header the connection passes is not used; the peer learns it by reading the stream. The
// stream is returned to the opener at once while acceptance runs as a separate task.
inline asio::awaitable<QUICTransferStream> openStreamTo(TransferSide* side, asio::io_context* context,
                                                        olvista::UUID sessionIdentifier,
                                                        olvista::QUICStreamHeader) {
    auto state = std::make_shared<PipeState>();
    side->openedPipes.push_back(state);
    auto stream = makePipeStream(state);
    platform::Task<void>::start(*context, peerAcceptsStream(side->peer, stream, sessionIdentifier));
    co_return stream;
}

// onRequest handler: records the request and, while holdsRequests is set, keeps the connection
// waiting on it until releaseHeld.
inline asio::awaitable<void> recordRequest(TransferSide* side, olvista::QUICTransferRequest request) {
    side->requests.push_back(request);
    if (side->holdsRequests) {
        co_await park(*side);
    }
}

// onChunk handler: the chunk is recorded before any hold, so a test can inspect it while the
// connection still waits.
inline asio::awaitable<void> recordChunk(TransferSide* side, olvista::QUICTransferOffer offer,
                                         std::vector<std::uint8_t> bytes) {
    side->chunkOffers.push_back(offer);
    side->received.insert(side->received.end(), bytes.begin(), bytes.end());
    ++side->chunkCount;
    if (side->holdsChunks) {
        co_await park(*side);
    }
}

inline asio::awaitable<void> recordFinished(TransferSide* side, olvista::QUICTransferOffer offer) {
    side->finished.push_back(offer);
    co_return;
}

inline asio::awaitable<void> recordCancelled(TransferSide* side, olvista::UUID identifier) {
    side->cancelled.push_back(identifier);
    co_return;
}

// Every lambda captures only the raw side pointer, so the side must outlive the connection that
// holds these handlers.
inline QUICTransferConnection::Handlers recordingHandlers(TransferSide* side) {
    QUICTransferConnection::Handlers handlers;
    handlers.onRequest = [side](olvista::QUICTransferRequest request) {
        return recordRequest(side, request);
    };
    handlers.onChunk = [side](olvista::QUICTransferOffer offer, std::vector<std::uint8_t> bytes) {
        return recordChunk(side, std::move(offer), std::move(bytes));
    };
    handlers.onFinished = [side](olvista::QUICTransferOffer offer) { return recordFinished(side, offer); };
    handlers.onCancelled = [side](olvista::UUID identifier) { return recordCancelled(side, identifier); };
    return handlers;
}

// A client and a host transfer connection of one session, wired back to back.
class BackToBackTransfers : public ::testing::Test {
protected:
    // Shared by the identity registry and the authenticated registry's derivation, so the two
    // agree.
    static constexpr std::uint64_t generation = 7;

    // Roles, peer links and the session identifier are set before connect, which reads all three.
    BackToBackTransfers() {
        client.role = olvista::QUICStreamOpener::client;
        host.role = olvista::QUICStreamOpener::host;
        client.peer = &host;
        host.peer = &client;
        sessionIdentifier = uuidOf(0x5A);
        connect(client);
        connect(host);
    }

    // Builds a fresh registry, identity registry and callbacks for one side and replaces its
    // connection; the callbacks capture the side and the fixture by pointer, and the budget is the
    // reliable-stream limit for buffered transfer bytes.
    void connect(TransferSide& side, std::vector<std::string> features = defaultFeatures()) {
        auto registry =
            authenticatedRegistry(olvista::QUICReliableStreamLimits::maximumTransferBufferedByteCount);
        auto* s = &side;
        side.identities = std::make_shared<QUICChannelIdentityRegistry>(
            sessionIdentifier, generation, side.role, [s] { return s->current; });
        QUICTransferConnection::Callbacks callbacks;
        callbacks.isCurrent = [s] { return s->current; };
        callbacks.sendControl = [s, this](olvista::QUICControlMessage message) {
            return sendControlTo(s, &context, std::move(message));
        };
        callbacks.openStream = [s, this](olvista::QUICStreamHeader header) {
            return openStreamTo(s, &context, sessionIdentifier, header);
        };
        side.connection = QUICTransferConnection::make(context.get_executor(), std::move(registry), side.role,
                                                       side.identities, features, std::move(callbacks));
    }

    // Derived from an interactive registry whose handshake is complete, as the session derives it.
    olvista::QUICReliableChannelRegistry authenticatedRegistry(std::int64_t budget) const {
        // A client channel is registered, bound to the client's interactive stream header and
        // authorized for this generation; only after that is the authenticated registry derived
        // with the given byte budget.
        olvista::QUICReliableChannelRegistry interactive(sessionIdentifier, generation, 65'632);
        const auto channel = interactive.registerChannel(olvista::QUICStreamOpener::client,
                                                         olvista::QUICStreamOpener::client, generation);
        interactive.bindStreamHeader(
            olvista::QUICStreamHeader(olvista::QUICStreamKind::interactive, olvista::QUICStreamOpener::client,
                                      sessionIdentifier, 0, olvista::UUID{}),
            channel);
        interactive.authorizeAfterAuthentication(generation);
        return interactive.makeAuthenticatedRegistry(generation, budget);
    }

    // The feature names every connection gets unless a test calls connect with its own list.
    static std::vector<std::string> defaultFeatures() {
        return {"clipboard-transfer", "drag-and-drop", "drag-transfer-resume", "screenshot-capture",
                "shared-clipboard"};
    }

    // Replaces any handlers on both connections with recording ones; until it runs, the
    // connections have none.
    void installHandlers() {
        QUICTransferConnectionTesting::installHandlers(*client.connection, recordingHandlers(&client));
        QUICTransferConnectionTesting::installHandlers(*host.connection, recordingHandlers(&host));
    }

    // The returned record may show the operation not done, for instance while a handler or a send
    // is parked.
    template <class T>
    std::shared_ptr<Launched<T>> run(asio::awaitable<T> operation) {
        auto launched = launch(context, std::move(operation));
        settle(context);
        return launched;
    }

    static olvista::QUICTransferRequest::Content clipboardToClient(std::string identifier) {
        olvista::transfer_records::ClipboardRequest request;
        request.requestIdentifier = std::move(identifier);
        request.direction = olvista::transfer_records::ClipboardRequest::Direction::toClient;
        return request;
    }

    static olvista::QUICTransferOffer::Content clipboardOffer(std::string identifier) {
        return olvista::QUICTransferOffer::Clipboard{
            std::move(identifier), olvista::transfer_records::ClipboardContentType::plainText};
    }

    // The client asks the host for its clipboard; returns once the host's request handler ran.
    void requestClipboard(const olvista::UUID& identifier, std::string requestIdentifier = "r1") {
        auto requested =
            run(client.connection->request(identifier, clipboardToClient(requestIdentifier), {}));
        ASSERT_TRUE(requested->done);
        ASSERT_FALSE(requested->error);
    }

    // Continues to the point where the host's stream is ready.
    void offerClipboard(const olvista::UUID& identifier, std::uint64_t total,
                        std::string requestIdentifier = "r1") {
        auto offered = run(host.connection->offer(identifier, clipboardOffer(requestIdentifier), total));
        ASSERT_TRUE(offered->done);
        ASSERT_FALSE(offered->error);
    }

    // Checks that a side has no operation and no task left behind.
    void expectQuiet(const TransferSide& side) {
        EXPECT_EQ(QUICTransferConnectionTesting::operationCount(*side.connection), 0u);
        EXPECT_EQ(QUICTransferConnectionTesting::taskCount(*side.connection), 0u);
    }

    asio::io_context context;
    olvista::UUID sessionIdentifier;
    TransferSide client;
    TransferSide host;
};

template <class E>
std::optional<typename E::Code> failureCode(const std::shared_ptr<Launched<void>>& launched) {
    return codeOf<E>(launched->error);
}

}  // namespace kestrand::testing
