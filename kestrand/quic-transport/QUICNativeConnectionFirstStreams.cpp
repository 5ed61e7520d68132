/*
 * Serves the first streams of a direct connection. `waitForFirstStream` runs a deadline over two
 * first-stream admissions together with a dispatcher over the inbound stream queue. Each arriving
 * stream is claimed by the direct admission phase as an admission stream, the interactive stream,
 * or a later session stream. An admission stream is read as a header and body, answered through
 * the host's handler with a one-time admission exporter, and replied to on the same stream. The
 * interactive stream fixes the session identifier and its exporter before its transport goes to
 * the host's handler.
 */
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrand/quic-transport/QUICDirectAdmissionFraming.hpp"
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "kestrand/quic-transport/QUICNativeInboundDispatch.hpp"
#include "kestrand/quic-transport/ReadExactly.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/core/ProtocolIdentifiers.hpp"
#include "olvista/quic-session/QUICReliableStreamCodec.hpp"
#include "olvista/quic-session/QUICSessionEstablishmentLimits.hpp"

namespace kestrand {

namespace {

using Code = QUICNativeTransportError::Code;
using olvista::QUICStreamKind;
namespace Identifiers = olvista::ProtocolIdentifiers::QUIC;

// Runs two operations together and waits for both; the first error cancels the other and is thrown.
asio::awaitable<void> bothOrFirstError(asio::awaitable<void> a, asio::awaitable<void> b) {
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(a), asio::experimental::deferred),
        asio::co_spawn(executor, std::move(b), asio::experimental::deferred));
    // The group cancels whichever operation is still running once one fails. `order[0]` is the
    // index of the operation that completed first.
    auto [order, errorA, errorB] =
        co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    const auto firstError = order[0] == 0 ? errorA : errorB;
    const auto secondError = order[0] == 0 ? errorB : errorA;
    // The error of the operation that finished first wins. The other's error is thrown only if the
    // first succeeded.
    if (firstError) {
        std::rethrow_exception(firstError);
    }
    if (secondError) {
        std::rethrow_exception(secondError);
    }
}

asio::awaitable<void> firstStreamDeadline(olvista::ProtocolClock clock,
                                          std::shared_ptr<QUICNativeFirstStreamAdmission> first,
                                          std::shared_ptr<QUICNativeFirstStreamAdmission> second,
                                          std::shared_ptr<QUICNativeConnectionState> state) {
    try {
        // The admissions are waited for in turn: first the admission stream, then the interactive
        // stream.
        co_await first->wait(clock);
        co_await second->wait(clock);
    } catch (...) {
        // An expiry of either admission is recorded as deadlineExceeded before the error
        // propagates. Other failures are only rethrown.
        if (first->state() == QUICNativeFirstStreamAdmission::State::expired ||
            second->state() == QUICNativeFirstStreamAdmission::State::expired) {
            state->terminate(Code::deadlineExceeded);
        }
        throw;
    }
}

}  // namespace

void QUICNativeConnection::noteAdmissionStep(std::optional<std::uint64_t>& step) {
    // The step is stamped before the handler runs, so the handler already reads the new time.
    step = configuration_.clock.nowNanoseconds();
    if (admissionProgressHandler_) {
        admissionProgressHandler_();
    }
}

QUICDirectStreamClaim QUICNativeConnection::claimInboundStream() {
    try {
        return directAdmissionPhase_.claim();
    } catch (const QUICNativeTransportError& e) {
        // A refused claim becomes the connection's terminal reason before it propagates.
        record(e.code);
        throw;
    }
}

platform::SecureBytes QUICNativeConnection::admissionExporter(const olvista::UUID& requestIdentifier) {
    // Only one admission exporter is derived per connection. A second request is a protocol error.
    if (admissionExporterBytes_) {
        failWith(Code::invalidProtocol);
    }
    auto secret = deriveExporter(Identifiers::admissionExporterLabel, requestIdentifier);
    if (!secret) {
        failWith(Code::invalidProtocol);
    }
    // A copy is kept on the connection, which `start` clears at clean-up, and the original goes to
    // the answer handler.
    admissionExporterBytes_ = secret->copy();
    return std::move(*secret);
}

asio::awaitable<void> QUICNativeConnection::answerAdmissionStream(
    std::shared_ptr<platform::QuicStream> stream, std::shared_ptr<QUICNativeFirstStreamAdmission> firstStream,
    AdmissionAnswer answer) {
    auto self = shared_from_this();
    ensureUsable();
    // The reply is sent back on the same stream, so the admission stream must be bidirectional.
    if (!stream->isBidirectional()) {
        record(Code::invalidProtocol);
        failWith(Code::invalidProtocol);
    }
    const auto registration = state_->registerStream();
    std::optional<QUICDirectAdmissionPrefix> prefix;
    try {
        auto headerBytes = co_await readExactly(QUICDirectAdmissionFraming::headerByteCount, stream);
        std::optional<olvista::QUICDirectAdmissionHeader> header;
        try {
            header = QUICDirectAdmissionFraming::header(headerBytes);
        } catch (const std::exception&) {
            failWith(Code::invalidProtocol);
        }
        // The body's length comes from the header, so nothing is read past the request.
        auto body = co_await readExactly(header->bodyByteCount(), stream);
        prefix = QUICDirectAdmissionPrefix{*header, std::move(body)};
        // The registration is released as soon as the request has been read in full. On a failure
        // it is released in the handler below instead.
        state_->releaseStream(registration);
        // The first admission is admitted only after a complete request, so the deadline keeps
        // running through a partial read.
        firstStream->admit();
        ensureUsable();
        noteAdmissionStep(admissionRequestReadAt_);
    } catch (...) {
        state_->releaseStream(registration);
        // Every failure while reading, including a failed usability check, is recorded as
        // invalidProtocol and cancels the stream.
        record(Code::invalidProtocol);
        stream->cancel();
        throw;
    }
    auto secret = admissionExporter(prefix->header.requestIdentifier());
    auto answering = answer(*prefix, secret);
    auto reply = co_await std::move(answering);
    // No reply from the handler means the peer failed authentication.
    if (!reply) {
        record(Code::authenticationFailed);
        failWith(Code::authenticationFailed);
    }
    ensureUsable();
    try {
        // The admission phase receives the reply's session identifier, which it uses for the
        // streams that follow.
        directAdmissionPhase_.completeAdmission(reply->sessionIdentifier);
    } catch (...) {
        record(Code::invalidProtocol);
        throw;
    }
    admissionRefusedByHost_ = reply->refusedByHost;
    noteAdmissionStep(admissionAnsweredAt_);
    co_await stream->send(std::move(reply->bytes), true);
}

asio::awaitable<std::pair<olvista::UUID, std::shared_ptr<SessionByteTransport>>>
QUICNativeConnection::readAdmissionPrefix(std::shared_ptr<platform::QuicStream> stream,
                                          std::optional<olvista::UUID> expectedSessionIdentifier) {
    auto self = shared_from_this();
    ensureUsable();
    if (!stream->isBidirectional()) {
        record(Code::invalidProtocol);
        failWith(Code::invalidProtocol);
    }
    // A connection takes one interactive stream at most. The flag is set before reading, so even a
    // failed attempt uses up that one stream.
    if (interactiveStreamWasOpened_) {
        record(Code::resourceLimitExceeded);
        failWith(Code::resourceLimitExceeded);
    }
    const auto registration = state_->registerStream();
    interactiveStreamWasOpened_ = true;
    try {
        auto bytes = co_await readExactly(olvista::QUICReliableStreamCodec::streamHeaderByteCount, stream);
        const auto header = olvista::QUICReliableStreamCodec::decodeStreamHeader(bytes);
        // The header must be of the interactive kind and, when a session identifier is expected,
        // must carry that identifier.
        if (header.kind() != QUICStreamKind::interactive ||
            (expectedSessionIdentifier && header.sessionIdentifier() != *expectedSessionIdentifier)) {
            failWith(Code::invalidProtocol);
        }
        ensureUsable();
        // The session identifier and exporter must still be unset. They are fixed once, here, from
        // the header.
        if (sessionIdentifier_ != olvista::QUICReliableStreamCodec::zeroIdentifier || exporterBytes_) {
            failWith(Code::invalidConfiguration);
        }
        auto secret = deriveExporter(Identifiers::sessionExporterLabel, header.sessionIdentifier());
        if (!secret) {
            failWith(Code::invalidProtocol);
        }
        exporterBytes_ = std::move(secret);
        sessionIdentifier_ = header.sessionIdentifier();
        // The registration moves to the transport, and the header bytes already read are passed on
        // as its initial bytes. The registration is released here only on failure.
        auto transport = makeInteractiveTransport(stream, registration, std::move(bytes), nullptr);
        co_return std::make_pair(sessionIdentifier_, std::move(transport));
    } catch (...) {
        state_->releaseStream(registration);
        throw;
    }
}

asio::awaitable<void> QUICNativeConnection::handleFirstStream(
    std::shared_ptr<platform::QuicStream> stream, std::shared_ptr<QUICNativeFirstStreamAdmission> first,
    std::shared_ptr<QUICNativeFirstStreamAdmission> second, AdmissionAnswer answer,
    InteractiveHandler onInteractive) {
    auto self = shared_from_this();
    const auto claim = claimInboundStream();
    switch (claim.kind) {
        case QUICDirectStreamClaim::Kind::admission:
            co_await answerAdmissionStream(stream, first, std::move(answer));
            co_return;
        case QUICDirectStreamClaim::Kind::interactive: {
            auto [session, transport] = co_await readAdmissionPrefix(stream, claim.sessionIdentifier);
            try {
                // If the second admission refuses, the transport is cancelled so the stream does
                // not stay open without a handler.
                second->admit();
            } catch (...) {
                transport->cancel();
                throw;
            }
            std::exception_ptr failure;
            try {
                auto handling = onInteractive(session, transport);
                co_await std::move(handling);
            } catch (...) {
                failure = std::current_exception();
            }
            // The transport is cancelled after the handler, whether the handler returned or threw.
            transport->cancel();
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return;
        }
        case QUICDirectStreamClaim::Kind::session:
            co_await acceptInboundStream(stream);
            co_return;
    }
}

asio::awaitable<void> QUICNativeConnection::waitForFirstStream(AdmissionAnswer answer,
                                                               InteractiveHandler onInteractive) {
    auto self = shared_from_this();
    ensureUsable();
    // A direct connection learns its session identifier from its first streams, so a preset
    // identifier is a configuration error.
    if (sessionIdentifier_ != olvista::QUICReliableStreamCodec::zeroIdentifier) {
        failWith(Code::invalidConfiguration);
    }
    state_->beginAcceptingIncomingStreams();
    if (!connection_) {
        failWith(Code::closed);
    }
    const auto timeout = olvista::QUICSessionEstablishmentLimits::firstStreamTimeout;
    auto first = std::make_shared<QUICNativeFirstStreamAdmission>(timeout);
    auto second = std::make_shared<QUICNativeFirstStreamAdmission>(timeout);
    // The handler captures only a weak pointer, so the dispatcher does not keep the connection
    // alive.
    std::weak_ptr<QUICNativeConnection> weak = weak_from_this();
    QUICNativeStreamHandling handle = [weak, first, second, answer,
                                       onInteractive](std::shared_ptr<platform::QuicStream> stream) {
        return handleArrivalOf(weak, std::move(stream), first, second, answer, onInteractive);
    };
    std::exception_ptr failure;
    try {
        auto deadline = firstStreamDeadline(configuration_.clock, first, second, state_);
        auto dispatch = dispatchInboundStreams(inboundStreamQueue_, std::move(handle), executor_);
        co_await bothOrFirstError(std::move(deadline), std::move(dispatch));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Any failure of the deadline or the dispatch ends the connection: a cancellation as
        // cancelled, anything else as connectionFailed.
        record(isCancellationError(failure) ? Code::cancelled : Code::connectionFailed);
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> QUICNativeConnection::handleArrivalOf(
    std::weak_ptr<QUICNativeConnection> weak, std::shared_ptr<platform::QuicStream> stream,
    std::shared_ptr<QUICNativeFirstStreamAdmission> first,
    std::shared_ptr<QUICNativeFirstStreamAdmission> second, AdmissionAnswer answer,
    InteractiveHandler onInteractive) {
    auto self = weak.lock();
    // A stream that arrives after the connection is gone is cancelled and fails as closed.
    if (!self) {
        stream->cancel();
        failWith(Code::closed);
    }
    co_await self->handleFirstStream(std::move(stream), std::move(first), std::move(second),
                                     std::move(answer), std::move(onInteractive));
}

}  // namespace kestrand
