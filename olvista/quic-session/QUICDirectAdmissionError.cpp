/*
 * Builds direct-admission errors whose message is a fixed prefix followed by the code's name.
 */
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"

#include <array>
#include <string>

namespace olvista {

QUICDirectAdmissionError::QUICDirectAdmissionError(Code code)
    : Error(std::string("QUIC direct admission: ") + name(code)), code(code) {}

const char* QUICDirectAdmissionError::name(Code code) noexcept {
    // Names are listed in the enumerators' order, so a code's raw value indexes its name. Any
    // index past eight gives "unknown".
    static constexpr std::array<const char*, 8> names{
        "invalidHeader", "invalidRecord", "unexpectedRecord", "requestMismatch",
        "hostMismatch",  "unknownClient", "invalidProof",     "invalidSignature",
    };
    const auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : "unknown";
}

}  // namespace olvista
