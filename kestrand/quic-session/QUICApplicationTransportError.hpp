#pragma once

#include "olvista/core/Error.hpp"

namespace kestrand {

// The error of the application layer over one authenticated QUIC session: the session transport,
// the feature transfer adapter, the locked-host client session and the network service raise it.
struct QUICApplicationTransportError : olvista::Error {
    enum class Code {
        invalidConfiguration,
        staleGeneration,
        unsupportedMessage,
        concurrentReceive,
        invalidDirection,
    };

    explicit QUICApplicationTransportError(Code code) : olvista::Error(name(code)), code(code) {}

    static const char* name(Code code) noexcept;

    friend bool operator==(const QUICApplicationTransportError& left,
                           const QUICApplicationTransportError& right) noexcept {
        return left.code == right.code;
    }

    Code code;
};

}  // namespace kestrand
