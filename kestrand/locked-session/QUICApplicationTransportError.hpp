#pragma once

#include "olvista/core/Error.hpp"

namespace kestrand {

// The error of the application layer over an authenticated QUIC session: the session transport,
// the client session on it and the network service that admits it.
struct QUICApplicationTransportError : olvista::Error {
    enum class Code {
        invalidConfiguration,
        staleGeneration,
        unsupportedMessage,
        concurrentReceive,
        invalidDirection,
    };

    explicit QUICApplicationTransportError(Code code);
    static const char* name(Code code) noexcept;

    friend bool operator==(const QUICApplicationTransportError& a,
                           const QUICApplicationTransportError& b) noexcept {
        return a.code == b.code;
    }

    Code code;
};

}  // namespace kestrand
