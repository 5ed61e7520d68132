/*
 * Builds each exchange error's message from a readable name for its code.
 */
#include "olvista/quic-session/QUICAuthenticationExchangeError.hpp"

#include <array>
#include <string>

namespace olvista {

QUICAuthenticationExchangeError::QUICAuthenticationExchangeError(Code code)
    : Error(std::string("QUIC authentication exchange: ") + name(code)), code(code) {}

const char* QUICAuthenticationExchangeError::name(Code code) noexcept {
    // Indexed by the enum's numeric value, so the names follow the declaration order; a new code
    // needs a name at the same position and a larger array.
    static constexpr std::array<const char*, 9> names{
        "invalidGeneration",   "invalidPairingSecret",    "staleGeneration",
        "unexpectedMessage",   "hostIdentityRejected",    "hostProofRejected",
        "clientProofRejected", "completionProofRejected", "credentialUnavailable",
    };
    const auto index = static_cast<std::size_t>(code);
    // A value outside the table, such as an integer 9 cast to Code, gives "unknown".
    return index < names.size() ? names[index] : "unknown";
}

}  // namespace olvista
