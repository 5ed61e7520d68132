/*
 * The connection's error type: a code whose name becomes the base error's message. Two errors
 * compare equal by code alone.
 */
#pragma once

#include "olvista/core/Error.hpp"

namespace kestrand {

// The media connection's own refusals and failures; compared by case only.
struct QUICMediaConnectionError : olvista::Error {
    enum class Code {
        invalidConfiguration,
        handlersNotInstalled,
        closed,
        concurrentSend,
        invalidFrame,
        unexpectedControl,
        configurationPending,
    };

    // The base error is built from name(code), so the message always matches the code.
    explicit QUICMediaConnectionError(Code code) : olvista::Error(name(code)), code(code) {}
    static const char* name(Code code) noexcept;

    Code code;

    friend bool operator==(const QUICMediaConnectionError& left,
                           const QUICMediaConnectionError& right) noexcept {
        // The message is not compared; equal codes mean equal errors.
        return left.code == right.code;
    }
};

}  // namespace kestrand
