/*
 * Lets a test state the one error a call must raise, or none, across every error domain of the
 * messages and core layers. expectError runs the call, catches each domain's exception type and
 * wraps what it caught in the same variant, so an equality test checks the domain and the code, or
 * the whole error where the variant holds the error type itself.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "olvista/core/DecodingError.hpp"
#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"
#include "olvista/messages/PulledWindowProtocolError.hpp"
#include "olvista/messages/QUICProbe.hpp"

namespace olvista::testing {

// The one error a check is expected to raise, of whichever domain it belongs to. Domains whose
// cases carry values are compared whole.
using ExpectedError =
    std::variant<std::monostate, ControlMessageValidationError::Code, ProtocolWireValidationError,
                 ProtocolNegotiationError, TerminationValidationError::Code, QUICProbeValidationError::Code,
                 DecodingError::Code, PulledWindowProtocolError::Code>;

// The expected value for a call that must raise nothing.
inline const std::monostate passes{};

// Names an expectation only by the position of its alternative in the variant, not by its code.
inline std::string describe(const ExpectedError& expected) {
    return std::to_string(expected.index());
}

// Runs `action` and asserts that it raises exactly `expected` (or nothing, for `passes`).
template <typename Action>
void expectError(const ExpectedError& expected, Action&& action) {
    // Records a non-fatal failure and lets the test carry on.
    auto fail = [&](const std::string& what) {
        ADD_FAILURE() << "expected error alternative " << describe(expected) << ", got " << what;
    };
    try {
        action();
        // The call returned normally even though an error was expected.
        if (!std::holds_alternative<std::monostate>(expected)) {
            fail("no error");
        }
    } catch (const ControlMessageValidationError& error) {
        // A caught error with the right domain but another code compares unequal and is reported
        // together with its message.
        if (expected != ExpectedError(error.code))
            fail(std::string("ControlMessageValidationError: ") + error.what());
    } catch (const ProtocolWireValidationError& error) {
        // Wire and negotiation errors are compared as whole objects, since the variant holds those
        // types themselves rather than their codes.
        if (expected != ExpectedError(error))
            fail(std::string("ProtocolWireValidationError: ") + error.what());
    } catch (const ProtocolNegotiationError& error) {
        if (expected != ExpectedError(error))
            fail(std::string("ProtocolNegotiationError: ") + error.what());
    } catch (const TerminationValidationError& error) {
        if (expected != ExpectedError(error.code))
            fail(std::string("TerminationValidationError: ") + error.what());
    } catch (const QUICProbeValidationError& error) {
        if (expected != ExpectedError(error.code))
            fail(std::string("QUICProbeValidationError: ") + error.what());
    } catch (const PulledWindowProtocolError& error) {
        if (expected != ExpectedError(error.code))
            fail(std::string("PulledWindowProtocolError: ") + error.what());
    } catch (const DecodingError& error) {
        if (expected != ExpectedError(error.code))
            fail(std::string("DecodingError: ") + error.what());
    }
}

// Builds an expected wire error from its code, for use as an ExpectedError.
inline ProtocolWireValidationError wire(ProtocolWireValidationError::Code code) {
    return ProtocolWireValidationError(code);
}
inline ProtocolNegotiationError negotiation(ProtocolNegotiationError::Code code) {
    return ProtocolNegotiationError(code);
}

}  // namespace olvista::testing
