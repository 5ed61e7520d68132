/*
 * Installs the per-kind inbound handlers and opens outbound transfer, media, priority and bulk
 * streams. Setting the first handler fixes the local role, and each open then checks its header
 * against that role and the session identifier. Each open requires a ready, authenticated
 * connection. It registers the stream in the shared state, which applies the per-kind limits.
 * openStream then opens the platform stream as a child task and stores that task's cancellation as
 * the registration's cancel handler, so terminating the connection cancels an open still in
 * progress.
 */
#include "kestrand/quic-transport/QUICNativeConnection.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

}  // namespace

// Each slot can be set only once, and every setter must pass the same role. Example:
// setTransferHandler(client) followed by setMediaHandler(host) throws invalidConfiguration.
void QUICNativeConnection::setHandler(QUICStreamOpener localRole, StreamHandler& slot,
                                      StreamHandler handler) {
    ensureUsable();
    if ((localRole_ && *localRole_ != localRole) || slot) {
        failWith(Code::invalidConfiguration);
    }
    localRole_ = localRole;
    slot = std::move(handler);
}

void QUICNativeConnection::setTransferHandler(QUICStreamOpener localRole, StreamHandler handler) {
    setHandler(localRole, transferHandler_, std::move(handler));
}

void QUICNativeConnection::setMediaHandler(QUICStreamOpener localRole, StreamHandler handler) {
    setHandler(localRole, mediaHandler_, std::move(handler));
}

void QUICNativeConnection::setPriorityHandler(QUICStreamOpener localRole, StreamHandler handler) {
    setHandler(localRole, priorityHandler_, std::move(handler));
}

// A missing platform connection is reported as closed to datagram callers and as
// invalidConfiguration to stream callers.
void QUICNativeConnection::requireReadyForStreams(bool forDatagrams) {
    ensureUsable();
    state_->requireAuthenticated();
    if (!connection_) {
        failWith(forDatagrams ? Code::closed : Code::invalidConfiguration);
    }
}

asio::awaitable<QUICTransferStream> QUICNativeConnection::openTransferStream(
    olvista::QUICStreamHeader header) {
    requireReadyForStreams(false);
    // Either role may open transfer streams, but the header must name the local role as opener and
    // carry this connection's session.
    if (!localRole_ || header.kind() != QUICStreamKind::transfer || header.opener() != *localRole_ ||
        header.sessionIdentifier() != sessionIdentifier_) {
        failWith(Code::invalidConfiguration);
    }
    const auto registration = state_->registerTransferStream();
    co_return co_await openStream(registration, false);
}

asio::awaitable<QUICTransferStream> QUICNativeConnection::openMediaStream(olvista::QUICStreamHeader header) {
    requireReadyForStreams(false);
    // Only a host may open video or audio streams.
    if (!localRole_ || *localRole_ != QUICStreamOpener::host ||
        (header.kind() != QUICStreamKind::video && header.kind() != QUICStreamKind::audio) ||
        header.opener() != QUICStreamOpener::host || header.sessionIdentifier() != sessionIdentifier_) {
        failWith(Code::invalidConfiguration);
    }
    const auto registration = state_->registerMediaStream(header.kind());
    co_return co_await openStream(registration, false);
}

asio::awaitable<QUICTransferStream> QUICNativeConnection::openPriorityStream(
    olvista::QUICStreamHeader header) {
    requireReadyForStreams(false);
    if (!localRole_) {
        failWith(Code::invalidConfiguration);
    }
    // Priority streams may be opened by either role, bulk streams only by a host. The priority
    // flag becomes sendsWithoutBulkAdmission, so bulk streams never get it.
    const bool priority = header.kind() == QUICStreamKind::priority && header.opener() == *localRole_;
    const bool bulk = header.kind() == QUICStreamKind::bulk && *localRole_ == QUICStreamOpener::host &&
                      header.opener() == *localRole_;
    if ((!priority && !bulk) || header.sessionIdentifier() != sessionIdentifier_) {
        failWith(Code::invalidConfiguration);
    }
    const auto registration = state_->registerOutboundStream(header.kind());
    co_return co_await openStream(registration, priority);
}

asio::awaitable<QUICTransferStream> QUICNativeConnection::openStream(
    QUICNativeConnectionState::StreamIdentifier registration, bool sendsWithoutBulkAdmission) {
    auto self = shared_from_this();
    // The local copy keeps the platform connection alive for the whole open.
    auto connection = connection_;
    auto opening = connection->openStream(false);
    auto child = platform::Task<std::shared_ptr<platform::QuicStream>>::start(executor_, std::move(opening));
    try {
        // This throws if the state is terminal or the registration already has a handler. The
        // child is then cancelled and the registration given back.
        state_->setCancelHandler([child] { child.cancel(); }, registration);
    } catch (...) {
        child.cancel();
        state_->releaseStream(registration);
        throw;
    }
    std::shared_ptr<platform::QuicStream> stream;
    try {
        stream = co_await child.result();
    } catch (...) {
        // The caller was cancelled or the platform failed: the registration is given back at once.
        child.cancel();
        state_->releaseStream(registration);
        throw;
    }
    try {
        // A stream that opened after the connection ended is reset and its registration released.
        ensureUsable();
        co_return makeTransferStream(stream, registration, true, sendsWithoutBulkAdmission);
    } catch (...) {
        stream->cancel();
        state_->releaseStream(registration);
        throw;
    }
}

}  // namespace kestrand
