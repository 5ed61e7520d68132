#pragma once

#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "olvista/core/Error.hpp"
#include "platform/network/NetError.hpp"
#include "platform/network/NetPath.hpp"

namespace kestrand {

// The error of the native QUIC transport; the first one a connection records is its terminal error.
struct QUICNativeTransportError : olvista::Error {
    enum class Code {
        invalidConfiguration,
        notReady,
        notAuthenticated,
        invalidProtocol,
        connectionFailed,
        connectionRefused,
        authenticationFailed,
        permissionDenied,
        pathUnavailable,
        resourceLimitExceeded,
        duplicateConsumer,
        datagramUnavailable,
        deadlineExceeded,
        cancelled,
        closed,
    };

    explicit QUICNativeTransportError(Code code)
        : olvista::Error(std::string("QUIC transport error: ") + name(code)), code(code) {}
    static const char* name(Code code) noexcept;
    friend bool operator==(const QUICNativeTransportError& a, const QUICNativeTransportError& b) {
        return a.code == b.code;
    }

    Code code;
};

// Throws the transport's own error of `code`.
[[noreturn]] inline void failWith(QUICNativeTransportError::Code code) {
    throw QUICNativeTransportError(code);
}
inline std::exception_ptr transportErrorPointer(QUICNativeTransportError::Code code) {
    return std::make_exception_ptr(QUICNativeTransportError(code));
}

// What a platform network error means, for the few meanings this transport tells apart. Every test
// of a platform error number in the transport goes through this one mapping, so error numbers are
// compared by meaning, never by value.
std::optional<std::errc> platformErrorMeaning(const platform::NetError& error);
// A posix platform error of that meaning.
platform::NetError platformError(std::errc meaning, std::string detail = {});
bool isPlatformError(const platform::NetError& error, std::errc meaning);

// Cancelled, refused, denied, or any other failure.
QUICNativeTransportError nativeErrorFromNetwork(const platform::NetError& error);

// Operation not permitted or permission denied.
bool isPermissionDenied(const platform::NetError& error);
// A path is given and its unsatisfied reason is a local-network denial.
bool isLocalNetworkDenied(const std::optional<platform::NetPath>& path);

}  // namespace kestrand
