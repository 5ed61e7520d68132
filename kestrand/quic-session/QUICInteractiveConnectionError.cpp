/*
 * Turns any exception raised under a host QUIC session into a QUICInteractiveConnectionError.
 * `from` rethrows the exception pointer and catches it by type, one handler per known error
 * family. Each handler hands that family's code to a helper in the anonymous namespace, which
 * folds it onto the session's smaller set of codes. A null pointer, an unknown type, or a system
 * error that is not a cancellation all end as protocolViolation, so `from` always returns a value
 * and never throws.
 */
#include "kestrand/quic-session/QUICInteractiveConnectionError.hpp"

#include <system_error>

// Only matched here, never raised: the session needs the application layer's header, not its
// library, so that the application layer may build on the session.
#include "kestrand/quic-session/QUICApplicationTransportError.hpp"
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/quic-session/QUICAuthenticationExchangeError.hpp"
#include "olvista/quic-session/QUICHandshakeNegotiationError.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "platform/network/NetError.hpp"

namespace kestrand {

namespace {

using Code = QUICInteractiveConnectionError::Code;

// The switch has no default, so a value outside the listed enumerators falls through to the final
// return and becomes a protocol violation.
Code fromExchange(olvista::QUICAuthenticationExchangeError::Code code) {
    using E = olvista::QUICAuthenticationExchangeError::Code;
    switch (code) {
        case E::invalidGeneration:
        case E::invalidPairingSecret:
            return Code::invalidConfiguration;
        // A stale generation is reported as cancellation, not as an authentication failure; the
        // reliable-stream, handshake-state and application-transport helpers treat it the same
        // way.
        case E::staleGeneration:
            return Code::cancelled;
        case E::unexpectedMessage:
            return Code::protocolViolation;
        case E::hostIdentityRejected:
        case E::hostProofRejected:
        case E::clientProofRejected:
        case E::completionProofRejected:
        case E::credentialUnavailable:
            return Code::authenticationFailed;
    }
    return Code::protocolViolation;
}

// Only configuration, stale-generation and credential or client problems are singled out here;
// every other handshake-state code becomes protocolViolation through the default.
Code fromHandshakeState(olvista::QUICHandshakeStateError::Code code) {
    using E = olvista::QUICHandshakeStateError::Code;
    switch (code) {
        case E::invalidConfiguration:
            return Code::invalidConfiguration;
        case E::staleGeneration:
            return Code::cancelled;
        case E::credentialUnavailable:
        case E::clientMismatch:
            return Code::authenticationFailed;
        default:
            return Code::protocolViolation;
    }
}

Code fromNegotiation(olvista::QUICHandshakeNegotiationError::Code code) {
    using E = olvista::QUICHandshakeNegotiationError::Code;
    switch (code) {
        case E::invalidLocalCapabilities:
            return Code::invalidConfiguration;
        case E::clientMismatch:
        case E::hostBindingMismatch:
        case E::admissionModeMismatch:
            return Code::authenticationFailed;
        default:
            return Code::protocolViolation;
    }
}

// The budget, limit and history-exhaustion codes all collapse into resourceLimitExceeded, and a
// closed stream or session becomes closed.
Code fromReliableStream(olvista::QUICReliableStreamError::Code code) {
    using E = olvista::QUICReliableStreamError::Code;
    switch (code) {
        case E::invalidLimits:
            return Code::invalidConfiguration;
        case E::staleGeneration:
            return Code::cancelled;
        case E::handshakeBudgetExceeded:
        case E::channelLimitExceeded:
        case E::channelHistoryExhausted:
        case E::operationLimitExceeded:
        case E::operationHistoryExhausted:
        case E::sessionBudgetExceeded:
        case E::deliveryLimitExceeded:
            return Code::resourceLimitExceeded;
        case E::streamClosed:
        case E::sessionClosed:
            return Code::closed;
        default:
            return Code::protocolViolation;
    }
}

// Most codes map to the session code of the same name; the four setup codes (not ready, duplicate
// consumer, and so on) all become invalidConfiguration.
Code fromNative(QUICNativeTransportError::Code code) {
    using E = QUICNativeTransportError::Code;
    switch (code) {
        case E::invalidConfiguration:
        case E::notReady:
        case E::duplicateConsumer:
        case E::datagramUnavailable:
            return Code::invalidConfiguration;
        case E::invalidProtocol:
            return Code::protocolViolation;
        case E::notAuthenticated:
            return Code::notAuthenticated;
        case E::connectionFailed:
            return Code::connectionFailed;
        case E::connectionRefused:
            return Code::connectionRefused;
        case E::authenticationFailed:
            return Code::authenticationFailed;
        case E::permissionDenied:
            return Code::permissionDenied;
        case E::pathUnavailable:
            return Code::pathUnavailable;
        case E::resourceLimitExceeded:
            return Code::resourceLimitExceeded;
        case E::deadlineExceeded:
            return Code::deadlineExceeded;
        case E::cancelled:
            return Code::cancelled;
        case E::closed:
            return Code::closed;
    }
    return Code::protocolViolation;
}

// A concurrent receive is counted as a configuration error of the caller rather than as a protocol
// violation by the peer.
Code fromApplicationTransport(QUICApplicationTransportError::Code code) {
    using E = QUICApplicationTransportError::Code;
    switch (code) {
        case E::invalidConfiguration:
        case E::concurrentReceive:
            return Code::invalidConfiguration;
        case E::staleGeneration:
            return Code::cancelled;
        case E::unsupportedMessage:
        case E::invalidDirection:
            return Code::protocolViolation;
    }
    return Code::protocolViolation;
}

// Network errors go through nativeErrorFromNetwork first, and only three results are kept. For
// example, a network error that translates to the native deadlineExceeded becomes connectionFailed
// here, whereas the same native code thrown directly keeps deadlineExceeded in fromNative.
Code fromNetwork(const platform::NetError& error) {
    switch (nativeErrorFromNetwork(error).code) {
        case QUICNativeTransportError::Code::cancelled:
            return Code::cancelled;
        case QUICNativeTransportError::Code::connectionRefused:
            return Code::connectionRefused;
        case QUICNativeTransportError::Code::permissionDenied:
            return Code::permissionDenied;
        default:
            return Code::connectionFailed;
    }
}

}  // namespace

QUICInteractiveConnectionError QUICInteractiveConnectionError::from(const std::exception_ptr& error) {
    // std::rethrow_exception needs a non-null pointer, so an empty pointer is answered before the
    // try block as a protocol violation.
    if (!error) {
        return QUICInteractiveConnectionError(Code::protocolViolation);
    }
    try {
        std::rethrow_exception(error);
    } catch (const QUICInteractiveConnectionError& e) {
        // A session error is returned unchanged, so its status or termination survives the
        // mapping.
        return e;
    } catch (const platform::NetError& e) {
        return QUICInteractiveConnectionError(fromNetwork(e));
    } catch (const olvista::QUICAuthenticationExchangeError& e) {
        return QUICInteractiveConnectionError(fromExchange(e.code));
    } catch (const olvista::QUICHandshakeStateError& e) {
        return QUICInteractiveConnectionError(fromHandshakeState(e.code));
    } catch (const olvista::QUICHandshakeNegotiationError& e) {
        return QUICInteractiveConnectionError(fromNegotiation(e.code));
    } catch (const olvista::QUICReliableStreamError& e) {
        return QUICInteractiveConnectionError(fromReliableStream(e.code));
    } catch (const QUICNativeTransportError& e) {
        return QUICInteractiveConnectionError(fromNative(e.code));
    } catch (const QUICApplicationTransportError& e) {
        return QUICInteractiveConnectionError(fromApplicationTransport(e.code));
    } catch (const std::system_error& e) {
        // A system error counts only when isCancellation accepts it; any other one leaves the
        // catch and reaches the final protocolViolation return.
        if (olvista::isCancellation(e)) {
            return QUICInteractiveConnectionError(Code::cancelled);
        }
    } catch (...) {
    }
    return QUICInteractiveConnectionError(Code::protocolViolation);
}

}  // namespace kestrand
