/*
 * Adapts a QUIC stream's send and receive coroutines to the callback shape of
 * SessionByteTransport. The bound calls post onto the executor, which allows one pending send and
 * one pending receive. Each of these is tagged with a fresh identifier, so a result that arrives
 * for a superseded or failed operation is dropped. Any misuse, bad result or error goes through
 * fail, which is terminal: the first error is kept, the tasks are cancelled, every implementation
 * hook is cleared, and the pending completions and the state handler are told.
 */
#include "kestrand/quic-transport/QUICNativeStreamTransport.hpp"

#include <asio/post.hpp>

#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"

namespace kestrand {

namespace {

// The one error that report turns into the cancelled state rather than failed.
platform::NetError cancelledError() {
    return platformError(std::errc::operation_canceled);
}

}  // namespace

// A NetError passes through as it is, and a system_error that olvista::isCancellation recognises
// becomes operation_canceled. Anything else, including other system_errors, becomes io_error.
platform::NetError platformErrorFor(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::NetError& e) {
        return e;
    } catch (const std::system_error& e) {
        if (olvista::isCancellation(e)) {
            return cancelledError();
        }
    } catch (...) {
    }
    return platformError(std::errc::io_error);
}

std::shared_ptr<QUICNativeStreamTransport> QUICNativeStreamTransport::make(asio::any_io_executor executor,
                                                                           Implementations implementations) {
    return std::shared_ptr<QUICNativeStreamTransport>(
        new QUICNativeStreamTransport(std::move(executor), std::move(implementations)));
}

// Every bound call captures a strong self, so the returned SessionByteTransport keeps this object
// alive. State handling, start, send and receive are posted to the executor, while cancel runs at
// once on the caller's side. The path handler is called once with the current path, if there is
// one, and the viability and better-path handlers are never called.
SessionByteTransport QUICNativeStreamTransport::makeSessionByteTransport() {
    auto self = shared_from_this();
    auto executor = executor_;
    SessionByteTransport::Implementations bound;
    bound.setStateHandler = [self, executor](SessionByteTransport::StateHandler handler) {
        asio::post(executor, [self, handler = std::move(handler)]() mutable {
            self->setStateHandler(std::move(handler));
        });
    };
    bound.setPathHandler = [currentPath =
                                implementations_.currentPath](SessionByteTransport::PathHandler handler) {
        if (auto path = currentPath ? currentPath() : std::nullopt) {
            handler(*path);
        }
    };
    bound.setViabilityHandler = [](SessionByteTransport::BooleanHandler) {};
    bound.setBetterPathHandler = [](SessionByteTransport::BooleanHandler) {};
    bound.start = [self, executor] { asio::post(executor, [self] { self->start(); }); };
    bound.send = [self, executor](std::vector<std::uint8_t> bytes,
                                  SessionByteTransport::SendCompletion completion) {
        asio::post(executor, [self, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
            self->send(std::move(bytes), std::move(completion));
        });
    };
    bound.receive = [self, executor](SessionByteTransport::ReceiveCompletion completion) {
        asio::post(executor, [self, completion = std::move(completion)]() mutable {
            self->receive(std::move(completion));
        });
    };
    bound.cancel = [self] { self->cancel(); };
    bound.currentPath = implementations_.currentPath;
    bound.securityDescription = [] { return std::optional<std::string>(); };
    bound.endpointDescription = implementations_.endpointDescription;
    return SessionByteTransport(std::move(bound));
}

// Before start and without an error there is nothing to report. A terminal error that is
// operation_canceled is reported as cancelled; any other is reported as failed, with its error.
void QUICNativeStreamTransport::report(const SessionByteTransport::StateHandler& handler) const {
    if (!handler) {
        return;
    }
    SessionByteTransport::State state;
    if (!terminalError_) {
        if (!isStarted_) {
            return;
        }
        state.kind = SessionByteTransport::State::Kind::ready;
    } else if (isPlatformError(*terminalError_, std::errc::operation_canceled)) {
        state.kind = SessionByteTransport::State::Kind::cancelled;
    } else {
        state.kind = SessionByteTransport::State::Kind::failed;
        state.error = *terminalError_;
    }
    handler(state);
}

// Reports at once, so a handler set after start or failure still learns the present state.
void QUICNativeStreamTransport::setStateHandler(SessionByteTransport::StateHandler handler) {
    stateHandler_ = std::move(handler);
    report(stateHandler_);
}

// Calling it a second time does nothing, and a transport whose lifetime or implementation has
// lapsed is failed here instead of started.
void QUICNativeStreamTransport::start() {
    if (terminalError_ || !ensureUsable() || isStarted_) {
        return;
    }
    isStarted_ = true;
    report(stateHandler_);
}

// Usable only while the lifetime is current and an isCurrent hook is present and returns true.
// When it is missing or returns false, the transport fails with cancellation.
bool QUICNativeStreamTransport::ensureUsable() {
    if (terminalError_) {
        return false;
    }
    if (lifetime_->isCurrent() && implementations_.isCurrent && implementations_.isCurrent()) {
        return true;
    }
    fail(cancelledError());
    return false;
}

void QUICNativeStreamTransport::send(std::vector<std::uint8_t> bytes,
                                     SessionByteTransport::SendCompletion completion) {
    if (!ensureUsable()) {
        completion(terminalError_.value_or(cancelledError()));
        return;
    }
    // A second send while one is pending fails the whole transport. The new caller gets the error
    // directly, and the pending send gets it through fail.
    if (sendIdentifier_) {
        completion(platformError(std::errc::connection_already_in_progress));
        fail(platformError(std::errc::connection_already_in_progress));
        return;
    }
    if (bytes.size() > maximumSendByteCount) {
        completion(platformError(std::errc::message_size));
        fail(platformError(std::errc::message_size));
        return;
    }
    // The identifier is stored before the operation starts, so sendDidComplete can tell this
    // send's result from one left over by an earlier send.
    const auto identifier = ++nextIdentifier_;
    sendIdentifier_ = identifier;
    sendCompletion_ = std::move(completion);
    // The completion is already stored, so fail delivers cancellation to it.
    if (!implementations_.send) {
        fail(cancelledError());
        return;
    }
    auto operation = implementations_.send(std::move(bytes));
    // The coroutine holds only a weak pointer, so the pending operation does not keep the
    // transport alive, and a result that arrives after it is gone is dropped.
    auto body = [](std::weak_ptr<QUICNativeStreamTransport> weak, asio::awaitable<void> operation,
                   std::uint64_t identifier) -> asio::awaitable<void> {
        std::optional<platform::NetError> error;
        try {
            co_await std::move(operation);
        } catch (...) {
            error = platformErrorFor(std::current_exception());
        }
        if (auto self = weak.lock()) {
            self->sendDidComplete(identifier, std::move(error));
        }
    }(weak_from_this(), std::move(operation), identifier);
    sendTask_ = platform::Task<void>::start(executor_, std::move(body));
}

void QUICNativeStreamTransport::receive(SessionByteTransport::ReceiveCompletion completion) {
    if (!ensureUsable()) {
        completion(std::nullopt, false, terminalError_.value_or(cancelledError()));
        return;
    }
    if (receiveIdentifier_) {
        completion(std::nullopt, false, platformError(std::errc::connection_already_in_progress));
        fail(platformError(std::errc::connection_already_in_progress));
        return;
    }
    // Bytes handed over at construction answer the first receive without starting an operation,
    // and only once because they are reset. An empty chunk, or one larger than a receive chunk, is
    // a protocol error.
    if (implementations_.initialReceiveBytes) {
        auto initial = std::move(*implementations_.initialReceiveBytes);
        implementations_.initialReceiveBytes.reset();
        if (!initial.empty() && initial.size() <= receiveChunkByteCount) {
            completion(std::move(initial), false, std::nullopt);
        } else {
            completion(std::nullopt, false, platformError(std::errc::protocol_error));
            fail(platformError(std::errc::protocol_error));
        }
        return;
    }
    const auto identifier = ++nextIdentifier_;
    receiveIdentifier_ = identifier;
    receiveCompletion_ = std::move(completion);
    if (!implementations_.receive) {
        fail(cancelledError());
        return;
    }
    auto operation = implementations_.receive(receiveChunkByteCount);
    auto body = [](std::weak_ptr<QUICNativeStreamTransport> weak,
                   asio::awaitable<QUICNativeStreamReceive> operation,
                   std::uint64_t identifier) -> asio::awaitable<void> {
        std::optional<QUICNativeStreamReceive> result;
        std::optional<platform::NetError> error;
        try {
            result = co_await std::move(operation);
        } catch (...) {
            error = platformErrorFor(std::current_exception());
        }
        if (auto self = weak.lock()) {
            self->receiveDidComplete(identifier, std::move(result), std::move(error));
        }
    }(weak_from_this(), std::move(operation), identifier);
    receiveTask_ = platform::Task<void>::start(executor_, std::move(body));
}

// A stale identifier or an unusable transport drops the result. An error fails the transport,
// which delivers it to the stored completion.
void QUICNativeStreamTransport::sendDidComplete(std::uint64_t identifier,
                                                std::optional<platform::NetError> error) {
    if (sendIdentifier_ != identifier || !ensureUsable()) {
        return;
    }
    if (error) {
        fail(*error);
        return;
    }
    // All pending state is cleared before the completion runs, so the completion may start the
    // next send at once.
    sendIdentifier_.reset();
    auto completion = std::move(sendCompletion_);
    sendCompletion_ = nullptr;
    sendTask_.reset();
    completion(std::nullopt);
}

void QUICNativeStreamTransport::receiveDidComplete(std::uint64_t identifier,
                                                   std::optional<QUICNativeStreamReceive> result,
                                                   std::optional<platform::NetError> error) {
    if (receiveIdentifier_ != identifier || !ensureUsable()) {
        return;
    }
    if (error) {
        fail(*error);
        return;
    }
    // Without an error but also without a result, the receive counts as an I/O failure.
    if (!result) {
        fail(platformError(std::errc::io_error));
        return;
    }
    if (result->bytes.size() > receiveChunkByteCount) {
        fail(platformError(std::errc::message_size));
        return;
    }
    // An empty chunk is accepted only as the end of the stream; an empty chunk that is not final
    // fails with a protocol error.
    if (result->bytes.empty() && !result->isComplete) {
        fail(platformError(std::errc::protocol_error));
        return;
    }
    // As with send, state is cleared first so the completion may call receive again.
    receiveIdentifier_.reset();
    auto completion = std::move(receiveCompletion_);
    receiveCompletion_ = nullptr;
    receiveTask_.reset();
    completion(std::move(result->bytes), result->isComplete, std::nullopt);
}

// Ending the lifetime at once makes any call already posted fail its ensureUsable check. The
// posted fail then records cancellation, because the lifetime is no longer current.
void QUICNativeStreamTransport::cancel() {
    lifetime_->end();
    asio::post(executor_, [self = shared_from_this()] { self->fail(cancelledError()); });
}

// Only the first error counts. The error is recorded and the lifetime ended before any callback
// runs, so a callback that reenters sees a terminal transport. Each hook and completion is moved
// out before it is invoked, so each runs at most once. The cancelled tasks later reach
// sendDidComplete or receiveDidComplete, where ensureUsable turns them away.
void QUICNativeStreamTransport::fail(const platform::NetError& error) {
    if (terminalError_) {
        return;
    }
    // A transport that was cancelled always reports cancellation.
    const auto recorded = lifetime_->isCurrent() ? error : cancelledError();
    terminalError_ = recorded;
    lifetime_->end();
    auto onFailure = std::move(implementations_.onFailure);
    implementations_.onFailure = nullptr;
    if (onFailure) {
        onFailure(recorded);
    }
    if (sendTask_) {
        sendTask_->cancel();
    }
    if (receiveTask_) {
        receiveTask_->cancel();
    }
    sendTask_.reset();
    receiveTask_.reset();
    sendIdentifier_.reset();
    receiveIdentifier_.reset();
    auto sendCompletion = std::move(sendCompletion_);
    auto receiveCompletion = std::move(receiveCompletion_);
    auto cancelImplementation = std::move(implementations_.cancel);
    sendCompletion_ = nullptr;
    receiveCompletion_ = nullptr;
    implementations_.cancel = nullptr;
    implementations_.send = nullptr;
    implementations_.receive = nullptr;
    implementations_.initialReceiveBytes.reset();
    implementations_.isCurrent = nullptr;
    // The implementation is cancelled before the caller's completions run, and the state handler
    // is told last.
    if (cancelImplementation) {
        cancelImplementation();
    }
    if (sendCompletion) {
        sendCompletion(recorded);
    }
    if (receiveCompletion) {
        receiveCompletion(std::nullopt, false, recorded);
    }
    report(stateHandler_);
}

}  // namespace kestrand
