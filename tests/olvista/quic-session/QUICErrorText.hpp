/*
 * Gives every error family used by the handshake tests a text() overload, plus one catcher,
 * thrown(), that turns whatever a call throws into that text. Six families print their case name
 * and the others print the code's integer value. Expected strings should therefore be built with
 * text(), not written out by hand.
 */
#pragma once

// Names the exception a call throws as "Type.case", so tables of error cases can state the exact
// expected error as one value, whatever its type.

#include <functional>
#include <string>

#include "olvista/core/DecodingError.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/quic-session/QUICAuthenticationExchangeError.hpp"
#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICHandshakeError.hpp"
#include "olvista/quic-session/QUICHandshakeNegotiationError.hpp"
#include "olvista/quic-session/QUICHandshakeStateError.hpp"
#include "olvista/quic-session/QUICPairingGate.hpp"
#include "olvista/quic-session/QUICSessionAdmissionError.hpp"
#include "olvista/quic-session/QUICSessionAuthenticationError.hpp"

namespace quictest {

// Named families use the type's own name() for the case, so the text follows the enumerator's
// name.
inline std::string text(olvista::QUICHandshakeError::Code code) {
    return std::string("QUICHandshakeError.") + olvista::QUICHandshakeError::name(code);
}
inline std::string text(olvista::QUICSessionAuthenticationError::Code code) {
    return std::string("QUICSessionAuthenticationError.") +
           olvista::QUICSessionAuthenticationError::name(code);
}
inline std::string text(olvista::QUICAuthenticationExchangeError::Code code) {
    return std::string("QUICAuthenticationExchangeError.") +
           olvista::QUICAuthenticationExchangeError::name(code);
}
inline std::string text(olvista::QUICHandshakeNegotiationError::Code code) {
    return std::string("QUICHandshakeNegotiationError.") + olvista::QUICHandshakeNegotiationError::name(code);
}
inline std::string text(olvista::QUICHandshakeStateError::Code code) {
    return std::string("QUICHandshakeStateError.") + olvista::QUICHandshakeStateError::name(code);
}
inline std::string text(olvista::QUICDirectAdmissionError::Code code) {
    return std::string("QUICDirectAdmissionError.") + olvista::QUICDirectAdmissionError::name(code);
}
// Prints the code's integer value. Tables compare text() on both sides, so a change in numbering
// moves both together.
inline std::string text(olvista::QUICSessionAdmissionError::Code code) {
    return "QUICSessionAdmissionError." + std::to_string(static_cast<int>(code));
}
inline std::string text(olvista::QUICPairingGateError::Code code) {
    return "QUICPairingGateError." + std::to_string(static_cast<int>(code));
}
inline std::string text(olvista::ProtocolNegotiationError::Code code) {
    return "ProtocolNegotiationError." + std::to_string(static_cast<int>(code));
}
inline std::string text(olvista::ProtocolWireValidationError::Code code) {
    return "ProtocolWireValidationError." + std::to_string(static_cast<int>(code));
}
inline std::string text(olvista::TerminationValidationError::Code code) {
    return "TerminationValidationError." + std::to_string(static_cast<int>(code));
}
inline std::string text(olvista::DecodingError::Code code) {
    return "DecodingError." + std::to_string(static_cast<int>(code));
}

// "none" when the call returns, the error's text otherwise.
inline std::string thrown(const std::function<void()>& call) {
    // The clauses are tried in the order written, each mapping one error type to its text()
    // overload. A type derived from one listed earlier would be reported as that earlier type.
    try {
        call();
        // Reached only when call() returns normally.
        return "none";
    } catch (const olvista::QUICHandshakeError& error) {
        return text(error.code);
    } catch (const olvista::QUICSessionAuthenticationError& error) {
        return text(error.code);
    } catch (const olvista::QUICAuthenticationExchangeError& error) {
        return text(error.code);
    } catch (const olvista::QUICHandshakeNegotiationError& error) {
        return text(error.code);
    } catch (const olvista::QUICHandshakeStateError& error) {
        return text(error.code);
    } catch (const olvista::QUICDirectAdmissionError& error) {
        return text(error.code);
    } catch (const olvista::QUICSessionAdmissionError& error) {
        return text(error.code);
    } catch (const olvista::QUICPairingGateError& error) {
        return text(error.code);
    } catch (const olvista::ProtocolNegotiationError& error) {
        return text(error.code);
    } catch (const olvista::ProtocolWireValidationError& error) {
        return text(error.code);
    } catch (const olvista::TerminationValidationError& error) {
        return text(error.code);
    } catch (const olvista::DecodingError& error) {
        return text(error.code);
    } catch (const std::exception& error) {
        // Any other standard exception is still reported, prefixed "other: ", so a row fails with
        // a readable message. Exceptions not derived from std::exception propagate out of
        // thrown().
        return std::string("other: ") + error.what();
    }
}

}  // namespace quictest
