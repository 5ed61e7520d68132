#pragma once

#include <string>

#include "olvista/core/Error.hpp"

namespace platform {

struct IpcError : olvista::Error {
    enum class Code {
        connectionInvalid,  // closed, lost, refused by the peer check, or never connected
        frameTooLarge,      // a message over the service's maximum
        malformedMessage,   // a message that does not decode
        methodRefused,      // the peer's exported object does not answer this method
        sendQueueFull,      // the peer stopped reading
    };
    explicit IpcError(Code code) : olvista::Error(describe(code)), code(code) {}
    static std::string describe(Code code) {
        switch (code) {
            case Code::connectionInvalid:
                return "The connection to the service is invalid.";
            case Code::frameTooLarge:
                return "A message exceeded the service's size limit.";
            case Code::malformedMessage:
                return "A message could not be read.";
            case Code::methodRefused:
                return "The service does not offer the method.";
            case Code::sendQueueFull:
                return "The peer is not reading its messages.";
        }
        return "connection error";
    }
    Code code;
};

}  // namespace platform
