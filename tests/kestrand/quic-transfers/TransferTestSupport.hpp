/*
 * Gives transfer tests two tools. The first is an accessor that installs handlers on a
 * QUICTransferConnection and reads its private operation, task, cancellation, authorization and
 * registry state. The second is an in-memory stream built over one shared PipeState. pipeSend
 * queues chunks and wakes the one parked reader. pipeReceive hands the chunks out, splitting any
 * chunk longer than the reader's maximum, parks when the queue is empty, and returns nullopt once
 * the writer has ended and the queue has drained. Cancellation is checked on every send and
 * receive and throws QUICNativeTransportError cancelled. patternBytes and uuidOf make fixed
 * payloads and identifiers.
 */
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-transfers/QUICTransferConnection.hpp"
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"
#include "platform/async/Waiter.hpp"
#include "tests/kestrand/quic-transport/TransportTestSupport.hpp"

namespace kestrand {

// The handler seam: production code never installs handlers, tests do through this door.
struct QUICTransferConnectionTesting {
    static void installHandlers(QUICTransferConnection& connection,
                                QUICTransferConnection::Handlers handlers) {
        connection.handlers_ = std::move(handlers);
    }
    static bool hasHandlers(const QUICTransferConnection& connection) {
        return connection.handlers_.has_value();
    }
    static std::size_t operationCount(const QUICTransferConnection& connection) {
        return connection.operations_.size();
    }
    static bool hasOperation(const QUICTransferConnection& connection, const olvista::UUID& identifier) {
        return connection.operations_.contains(identifier);
    }
    static std::size_t taskCount(const QUICTransferConnection& connection) {
        // Adds up the request, opening and cleanup tasks, so a total of zero means all three
        // collections are empty.
        return connection.requestTasks_.size() + connection.openingTasks_.size() +
               connection.cleanupTasks_.size();
    }
    static bool wasCancelled(const QUICTransferConnection& connection, const olvista::UUID& identifier) {
        return connection.cancelledOperations_.contains(identifier);
    }
    static const olvista::QUICTransferAuthorizationState& ledger(const QUICTransferConnection& connection) {
        return connection.authorization_;
    }
    static const olvista::QUICReliableChannelRegistry& registry(const QUICTransferConnection& connection) {
        return connection.registry_;
    }
};

}  // namespace kestrand

namespace kestrand::testing {

// One direction of an in-memory stream: what the writer sent arrives as the same chunks (longer
// ones split at the reader's maximum). Counts cancels and finishes; a reader can be held at a read.
struct PipeState {
    std::deque<std::vector<std::uint8_t>> chunks;
    // Only a send marked complete sets this. pipeFinish does not, so a reader gets nullopt only
    // after such a send and once the queue has drained.
    bool ended = false;
    bool cancelled = false;
    int cancelCount = 0;
    int finishCount = 0;
    int sendCount = 0;
    // Holds at most one parked reader. wake() clears it before resuming, so a reader that parks
    // again registers afresh.
    std::shared_ptr<platform::Waiter<void>> reader;
    // While set, sends park until the test resumes them.
    bool holdsSends = false;
    // Hands each sent chunk over whole, however large, to test the reader's bound.
    bool ignoresMaximum = false;
    std::vector<std::shared_ptr<platform::Waiter<void>>> heldSends;

    void wake() {
        if (auto waiter = std::exchange(reader, nullptr)) {
            waiter->resume();
        }
    }
};

inline asio::awaitable<void> pipeSend(std::shared_ptr<PipeState> state, std::vector<std::uint8_t> bytes,
                                      bool isComplete) {
    // Counted before any hold, so sendCount includes sends that are still parked.
    ++state->sendCount;
    if (state->holdsSends) {
        auto waiter = platform::Waiter<void>::make();
        state->heldSends.push_back(waiter);
        // Parks until the test resumes this waiter from heldSends. The cancel check runs
        // afterwards, so a send that is cancelled while held throws and stores nothing.
        co_await waiter->wait();
    }
    if (state->cancelled) {
        throw QUICNativeTransportError(QUICNativeTransportError::Code::cancelled);
    }
    // Empty payloads are not queued. An empty completing send only marks the end, and the queue
    // never holds an empty chunk.
    if (!bytes.empty()) {
        state->chunks.push_back(std::move(bytes));
    }
    if (isComplete) {
        state->ended = true;
    }
    state->wake();
}

inline asio::awaitable<std::optional<std::vector<std::uint8_t>>> pipeReceive(std::shared_ptr<PipeState> state,
                                                                             std::size_t maximum) {
    while (true) {
        // Checked before the queue, so cancellation beats buffered data: the reader gets the error
        // even when chunks are waiting.
        if (state->cancelled) {
            throw QUICNativeTransportError(QUICNativeTransportError::Code::cancelled);
        }
        if (!state->chunks.empty()) {
            auto& front = state->chunks.front();
            if (front.size() <= maximum || state->ignoresMaximum) {
                auto chunk = std::move(front);
                state->chunks.pop_front();
                co_return chunk;
            }
            // Splits an oversized chunk and leaves the rest at the front. For example, 100 queued
            // bytes read with maximum 40 come out as 40, then 40, then 20.
            std::vector<std::uint8_t> part(front.begin(),
                                           front.begin() + static_cast<std::ptrdiff_t>(maximum));
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(maximum));
            co_return part;
        }
        if (state->ended) {
            co_return std::nullopt;
        }
        // Nothing is queued and the writer has not ended, so the reader parks. When a send or
        // cancel wakes it, the loop rechecks cancellation, data and end.
        auto waiter = platform::Waiter<void>::make();
        state->reader = waiter;
        co_await waiter->wait();
    }
}

inline asio::awaitable<void> pipeFinish(std::shared_ptr<PipeState> state) {
    // Counts the call only; it neither ends the pipe nor wakes a reader.
    ++state->finishCount;
    co_return;
}

// Both ends of one stream share the state (cancel by either side aborts it).
inline QUICTransferStream makePipeStream(std::shared_ptr<PipeState> state) {
    QUICTransferStream stream;
    stream.send = [state](std::vector<std::uint8_t> bytes, bool isComplete) {
        return pipeSend(state, std::move(bytes), isComplete);
    };
    stream.receive = [state](std::size_t maximum) { return pipeReceive(state, maximum); };
    stream.cancel = [state] {
        ++state->cancelCount;
        state->cancelled = true;
        // Wakes a parked reader so it loops, sees cancelled and throws instead of waiting on.
        state->wake();
    };
    stream.finish = [state] { return pipeFinish(state); };
    return stream;
}

inline std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Byte i is (i·31 + seed) mod 256. With seed 0, bytes 0 to 2 are 0, 31 and 62, and byte 9
        // is 279 − 256 = 23.
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
    }
    return bytes;
}

inline olvista::UUID uuidOf(std::uint8_t value) {
    olvista::UUID identifier;
    // Every byte takes the same value, so two different seeds give identifiers that differ in
    // every byte.
    identifier.bytes.fill(value);
    return identifier;
}

}  // namespace kestrand::testing
