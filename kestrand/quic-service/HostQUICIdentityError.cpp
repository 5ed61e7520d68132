#include "kestrand/quic-service/HostQUICIdentityError.hpp"

#include "platform/keychain/Keychain.hpp"

namespace kestrand {
namespace {

// Maps each code to its message; only unexpectedStatus uses the status, asking the keychain to
// describe it and falling back to the generic text when it cannot.
std::string describe(HostQUICIdentityError::Code code, std::int32_t status) {
    using Code = HostQUICIdentityError::Code;
    switch (code) {
        case Code::unexpectedStatus:
            return platform::Keychain::describe(status).value_or(HostQUICIdentityError::fallbackStatusText);
        case Code::missingPrivateKey:
            return "The QUIC identity key is missing.";
        case Code::ambiguousPrivateKey:
            return "The QUIC identity has conflicting keys.";
        case Code::invalidPrivateKey:
            return "The QUIC identity key is invalid.";
        case Code::invalidCertificate:
            return "The QUIC certificate is invalid.";
        case Code::certificateNotYetValid:
            return "The QUIC certificate is not valid at the current time.";
        case Code::identityUnavailable:
            return "The QUIC identity is unavailable.";
        case Code::invalidTransportBinding:
            return "The QUIC identity binding is invalid.";
    }
    // Reached only for a code value outside the listed cases.
    return HostQUICIdentityError::fallbackStatusText;
}

}  // namespace

// The status is kept only for unexpectedStatus and zeroed for every other code, so those codes
// compare equal by code alone regardless of what status was passed.
HostQUICIdentityError::HostQUICIdentityError(Code code, std::int32_t status)
    : Error(describe(code, status)), code(code), status(code == Code::unexpectedStatus ? status : 0) {}

}  // namespace kestrand
