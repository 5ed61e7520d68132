#pragma once

#include "olvista/core/Error.hpp"

namespace kestrand {

// The transfer connection's own refusals. Errors of the transfer ledger, the channel registry, the
// record codec, the streams and the handlers pass through it unchanged.
struct QUICTransferConnectionError : olvista::Error {
    enum class Code {
        invalidConfiguration,
        handlersNotInstalled,
        closed,
        cancelled,
        operationNotRegistered,
        concurrentSend,
        invalidChunk,
    };

    explicit QUICTransferConnectionError(Code code) : olvista::Error(name(code)), code(code) {}

    static const char* name(Code code) noexcept {
        switch (code) {
            case Code::invalidConfiguration:
                return "invalidConfiguration";
            case Code::handlersNotInstalled:
                return "handlersNotInstalled";
            case Code::closed:
                return "closed";
            case Code::cancelled:
                return "cancelled";
            case Code::operationNotRegistered:
                return "operationNotRegistered";
            case Code::concurrentSend:
                return "concurrentSend";
            case Code::invalidChunk:
                return "invalidChunk";
        }
        return "transfer connection error";
    }

    Code code;
};

}  // namespace kestrand
