#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "olvista/core/Error.hpp"
#include "olvista/core/Termination.hpp"

namespace kestrand {

// The one error of a host QUIC session: the session, its channels and connections record the
// first one as the session's terminal error. `from` maps any error to it by its type.
struct QUICInteractiveConnectionError : olvista::Error {
    enum class Code {
        credentialUnavailable,
        refused,
        invalidConfiguration,
        connectionFailed,
        connectionRefused,
        permissionDenied,
        pathUnavailable,
        deadlineExceeded,
        authenticationFailed,
        admissionRejected,
        protocolViolation,
        resourceLimitExceeded,
        notAuthenticated,
        cancelled,
        closed,
    };

    explicit QUICInteractiveConnectionError(Code code) : olvista::Error(describe(code)), code(code) {}
    static QUICInteractiveConnectionError credentialUnavailableStatus(std::int32_t status) {
        QUICInteractiveConnectionError error(Code::credentialUnavailable);
        error.status = status;
        return error;
    }
    static QUICInteractiveConnectionError refusedWith(olvista::Termination termination) {
        QUICInteractiveConnectionError error(Code::refused);
        error.termination = std::move(termination);
        return error;
    }

    // Maps any error: itself, cancellation, platform network errors, the protocol library's
    // handshake, negotiation, exchange and reliable-stream errors and the native transport's
    // error; anything else is a protocol violation.
    static QUICInteractiveConnectionError from(const std::exception_ptr& error);

    static const char* name(Code code) noexcept {
        switch (code) {
            case Code::credentialUnavailable:
                return "credentialUnavailable";
            case Code::refused:
                return "refused";
            case Code::invalidConfiguration:
                return "invalidConfiguration";
            case Code::connectionFailed:
                return "connectionFailed";
            case Code::connectionRefused:
                return "connectionRefused";
            case Code::permissionDenied:
                return "permissionDenied";
            case Code::pathUnavailable:
                return "pathUnavailable";
            case Code::deadlineExceeded:
                return "deadlineExceeded";
            case Code::authenticationFailed:
                return "authenticationFailed";
            case Code::admissionRejected:
                return "admissionRejected";
            case Code::protocolViolation:
                return "protocolViolation";
            case Code::resourceLimitExceeded:
                return "resourceLimitExceeded";
            case Code::notAuthenticated:
                return "notAuthenticated";
            case Code::cancelled:
                return "cancelled";
            case Code::closed:
                return "closed";
        }
        return "unknown";
    }
    static std::string describe(Code code) { return std::string("QUIC session error: ") + name(code); }

    // Same case; `refused` also compares its termination, `credentialUnavailable` its status.
    friend bool operator==(const QUICInteractiveConnectionError& left,
                           const QUICInteractiveConnectionError& right) {
        if (left.code != right.code) {
            return false;
        }
        if (left.code == Code::refused) {
            return left.termination == right.termination;
        }
        if (left.code == Code::credentialUnavailable) {
            return left.status == right.status;
        }
        return true;
    }

    Code code;
    std::int32_t status = 0;
    std::optional<olvista::Termination> termination;
};

}  // namespace kestrand
