#pragma once

#include <cstdint>
#include <string>

#include "olvista/core/Error.hpp"

namespace kestrand {

// The error of the host's QUIC identity: its store and the checks of its key and certificate.
struct HostQUICIdentityError : olvista::Error {
    enum class Code {
        unexpectedStatus,
        missingPrivateKey,
        ambiguousPrivateKey,
        invalidPrivateKey,
        invalidCertificate,
        certificateNotYetValid,
        identityUnavailable,
        invalidTransportBinding,
    };

    explicit HostQUICIdentityError(Code code, std::int32_t status = 0);

    static constexpr const char* fallbackStatusText = "The QUIC identity could not be accessed.";

    // Equal when the case is the same, and for unexpectedStatus the status too.
    friend bool operator==(const HostQUICIdentityError& a, const HostQUICIdentityError& b) noexcept {
        return a.code == b.code && (a.code != Code::unexpectedStatus || a.status == b.status);
    }

    Code code;
    std::int32_t status;
};

}  // namespace kestrand
