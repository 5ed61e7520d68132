#pragma once

#include <string>
#include <utility>

#include "olvista/core/Error.hpp"

namespace platform {

// The one error the capture layer throws or reports.
class CaptureError : public olvista::Error {
public:
    enum class Code {
        displayUnavailable,  // no X display could be opened
        extensionMissing,    // MIT-SHM, DAMAGE or XFIXES is absent
        resourceFailed,      // shared memory or a server resource could not be made
        connectionLost,      // the X connection broke while capturing
        invalidConfiguration,
    };

    CaptureError(Code code, std::string description) : Error(std::move(description)), code(code) {}

    Code code;
};

}  // namespace platform
