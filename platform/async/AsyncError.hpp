#pragma once

#include <string>

#include "olvista/core/Error.hpp"

namespace platform {

// Failures of the async building blocks themselves. Cancellation is not one of them: a cancelled
// wait throws std::system_error(ECANCELED), see Waiter.hpp.
struct AsyncError : olvista::Error {
    enum class Code {
        duplicateConsumer,  // a second concurrent wait on a single-consumer source
        timedOut,           // a deadline passed before the awaited result
        finished,           // a value was offered to a source that was already finished
    };
    explicit AsyncError(Code code) : olvista::Error(describe(code)), code(code) {}
    static std::string describe(Code code) {
        switch (code) {
            case Code::duplicateConsumer:
                return "a second consumer waited on a single-consumer source";
            case Code::timedOut:
                return "the deadline passed";
            case Code::finished:
                return "the source is already finished";
        }
        return "async error";
    }
    Code code;
};

}  // namespace platform
