/*
 * Gives each transport error code its printed name and maps platform network errors to the
 * meanings the transport tells apart. platformErrorMeaning is the single place where a posix error
 * number is compared with std::errc values. isPlatformError, isPermissionDenied and
 * nativeErrorFromNetwork all build on it, so an error from another domain never matches any
 * meaning. nativeErrorFromNetwork then folds a network error into one of four transport codes.
 */
#include "kestrand/quic-transport/QUICNativeTransportError.hpp"

#include <cerrno>

namespace kestrand {

// Every enumerator has a case and there is no default, so the final return is reached only for a
// value outside the enumeration, such as one cast from an integer.
const char* QUICNativeTransportError::name(Code code) noexcept {
    switch (code) {
        case Code::invalidConfiguration:
            return "invalidConfiguration";
        case Code::notReady:
            return "notReady";
        case Code::notAuthenticated:
            return "notAuthenticated";
        case Code::invalidProtocol:
            return "invalidProtocol";
        case Code::connectionFailed:
            return "connectionFailed";
        case Code::connectionRefused:
            return "connectionRefused";
        case Code::authenticationFailed:
            return "authenticationFailed";
        case Code::permissionDenied:
            return "permissionDenied";
        case Code::pathUnavailable:
            return "pathUnavailable";
        case Code::resourceLimitExceeded:
            return "resourceLimitExceeded";
        case Code::duplicateConsumer:
            return "duplicateConsumer";
        case Code::datagramUnavailable:
            return "datagramUnavailable";
        case Code::deadlineExceeded:
            return "deadlineExceeded";
        case Code::cancelled:
            return "cancelled";
        case Code::closed:
            return "closed";
    }
    return "unknown";
}

std::optional<std::errc> platformErrorMeaning(const platform::NetError& error) {
    // Only posix-domain codes are errno values; an error from any other domain has no meaning
    // here, even if its number equals one in the list.
    if (error.domain != platform::NetError::Domain::posix) {
        return std::nullopt;
    }
    // A number outside this list maps to no meaning. isPlatformError is therefore false for any
    // requested meaning not listed here, for example std::errc::timed_out.
    static constexpr std::errc known[] = {
        std::errc::operation_canceled,
        std::errc::connection_refused,
        std::errc::message_size,
        std::errc::operation_not_permitted,
        std::errc::permission_denied,
        std::errc::protocol_error,
        std::errc::connection_already_in_progress,
        std::errc::io_error,
    };
    for (const auto meaning : known) {
        if (error.code == static_cast<int>(meaning)) {
            return meaning;
        }
    }
    return std::nullopt;
}

platform::NetError platformError(std::errc meaning, std::string detail) {
    return platform::NetError(platform::NetError::Domain::posix, static_cast<int>(meaning),
                              std::move(detail));
}

bool isPlatformError(const platform::NetError& error, std::errc meaning) {
    // A missing meaning compares unequal to every value, so this is false for non-posix errors and
    // for unlisted numbers.
    return platformErrorMeaning(error) == meaning;
}

QUICNativeTransportError nativeErrorFromNetwork(const platform::NetError& error) {
    using Code = QUICNativeTransportError::Code;
    // One error number has at most one meaning, so at most one of these tests matches. Example:
    // posix ECONNREFUSED gives connectionRefused, while posix EIO or any non-posix error gives
    // connectionFailed.
    if (isPlatformError(error, std::errc::operation_canceled)) {
        return QUICNativeTransportError(Code::cancelled);
    }
    if (isPlatformError(error, std::errc::connection_refused)) {
        return QUICNativeTransportError(Code::connectionRefused);
    }
    if (isPermissionDenied(error)) {
        return QUICNativeTransportError(Code::permissionDenied);
    }
    return QUICNativeTransportError(Code::connectionFailed);
}

bool isPermissionDenied(const platform::NetError& error) {
    return isPlatformError(error, std::errc::operation_not_permitted) ||
           isPlatformError(error, std::errc::permission_denied);
}

// An absent path is not a denial; only this one unsatisfied reason counts.
bool isLocalNetworkDenied(const std::optional<platform::NetPath>& path) {
    return path && path->unsatisfiedReason == platform::NetPath::UnsatisfiedReason::localNetworkDenied;
}

}  // namespace kestrand
