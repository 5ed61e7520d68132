/*
 * Accepts streams that the peer opens and routes each one to the handler chosen by its header.
 * Bidirectional streams are reset at once, as are streams that arrive before any handler or local
 * role is set. A kept stream waits for authentication and is registered in the shared connection
 * state. Reading its header then races a first-stream deadline, and the header's kind is recorded
 * before the stream goes to its handler. Once registration succeeds, the registration is released
 * only after the transfer stream has finished, on the normal path and on every failure path after
 * it.
 */
#include <asio/this_coro.hpp>

#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"
#include "platform/async/FirstOf.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

// Never yields a value. After firstStreamTimeout it cancels the stream, which stops the competing
// header read, and then throws deadlineExceeded. Its return type matches readHeader so that
// firstOf can race the two.
asio::awaitable<std::optional<olvista::QUICStreamHeader>> headerDeadline(olvista::ProtocolClock clock,
                                                                         QUICTransferStream stream) {
    co_await clock.sleep(olvista::QUICSessionEstablishmentLimits::firstStreamTimeout);
    stream.cancel();
    failWith(Code::deadlineExceeded);
}

// Wraps readStreamHeader in its own coroutine so that both racers are awaitables of one type.
asio::awaitable<std::optional<olvista::QUICStreamHeader>> readHeader(QUICTransferStream stream,
                                                                     olvista::UUID sessionIdentifier,
                                                                     QUICStreamOpener localRole) {
    auto reading = readStreamHeader(std::move(stream), sessionIdentifier, localRole);
    co_return co_await std::move(reading);
}

}  // namespace

// Dereferences localRole_, so the caller must have checked that a role is set. A missing transfer
// handler throws invalidConfiguration, and every other unmatched case throws invalidProtocol.
// Example: the local role is client and an audio header was opened by host, so the media handler
// is returned if set. The same header on a local host gives fromHostToClient false, which throws
// invalidProtocol. Bulk streams share the priority handler, and priority streams are accepted from
// either side.
QUICNativeConnection::StreamHandler QUICNativeConnection::handlerForInbound(
    const olvista::QUICStreamHeader& header) const {
    // Media and bulk streams flow only from the host to the client; the interactive stream is
    // never a later stream.
    const bool fromHostToClient =
        *localRole_ == QUICStreamOpener::client && header.opener() == QUICStreamOpener::host;
    switch (header.kind()) {
        case QUICStreamKind::interactive:
            break;
        case QUICStreamKind::video:
        case QUICStreamKind::audio:
            if (fromHostToClient && mediaHandler_) {
                return mediaHandler_;
            }
            break;
        case QUICStreamKind::transfer:
            if (!transferHandler_) {
                failWith(Code::invalidConfiguration);
            }
            return transferHandler_;
        case QUICStreamKind::priority:
            if (priorityHandler_) {
                return priorityHandler_;
            }
            break;
        case QUICStreamKind::bulk:
            if (fromHostToClient && priorityHandler_) {
                return priorityHandler_;
            }
            break;
    }
    failWith(Code::invalidProtocol);
}

asio::awaitable<void> QUICNativeConnection::acceptInboundStream(
    std::shared_ptr<platform::QuicStream> stream) {
    // Holds the connection alive across every suspension below.
    auto self = shared_from_this();
    try {
        // Nothing is registered yet, so a failure here only resets the stream.
        ensureUsable();
    } catch (...) {
        stream->cancel();
        co_return;
    }
    // Streams nobody will read are reset, so their data gives its connection credit back.
    if (stream->isBidirectional() || !localRole_ ||
        (!transferHandler_ && !mediaHandler_ && !priorityHandler_)) {
        stream->cancel();
        co_return;
    }
    // Stays zero until registration succeeds. Failures before that point only cancel the stream
    // and release nothing.
    QUICNativeConnectionState::StreamIdentifier registration = 0;
    try {
        // Usability is checked again after the wait because the connection may have ended while
        // suspended. registerInboundStream throws resourceLimitExceeded at the channel cap.
        co_await state_->waitUntilAuthenticated();
        ensureUsable();
        registration = state_->registerInboundStream();
    } catch (...) {
        stream->cancel();
        co_return;
    }
    QUICTransferStream transfer;
    try {
        // Both flags are false here, whereas openStream passes true for the first.
        transfer = makeTransferStream(stream, registration, false, false);
    } catch (...) {
        stream->cancel();
        state_->releaseStream(registration);
        co_return;
    }
    std::exception_ptr failure;
    try {
        if (!localRole_) {
            failWith(Code::invalidConfiguration);
        }
        auto reading = readHeader(transfer, sessionIdentifier_, *localRole_);
        auto deadline = headerDeadline(configuration_.clock, transfer);
        // firstOf reports the winner by variant index. Both alternatives hold the same optional
        // header, so either is copied out. An empty optional throws closed.
        auto first = co_await platform::firstOf(std::move(reading), std::move(deadline));
        const auto read = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
        if (!read) {
            failWith(Code::closed);
        }
        const auto header = *read;
        // These checks repeat after the header wait. classifyInboundStream then enforces the
        // per-kind caps, so a second inbound audio stream throws here before any handler runs.
        ensureUsable();
        state_->requireAuthenticated();
        state_->classifyInboundStream(registration, header.kind());
        const auto handler = handlerForInbound(header);
        try {
            auto handling = handler(header, transfer);
            co_await std::move(handling);
        } catch (...) {
            stream->cancel();
            transfer.cancel();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        stream->cancel();
        transfer.cancel();
    }
    // Clears any cancellation already delivered to this coroutine so that it cannot abort the
    // finish and skip the release that follows.
    co_await asio::this_coro::reset_cancellation_state();
    auto finishing = transfer.finish();
    co_await std::move(finishing);
    state_->releaseStream(registration);
}

}  // namespace kestrand
