/*
 * Provides JSON coding and checks for the session control payloads close, close acknowledgment and
 * operation rejection. Close and CloseAck are written and read without checks; their payload
 * traits enforce a nonzero identifier and, for close, a valid termination. OperationRejected
 * validates itself both before writing and after reading.
 */
#include "olvista/messages/SessionControlPayloads.hpp"

#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista::control_message {

// Unlike a ping identifier, zero is refused for close and close acknowledgment.
void validateCloseIdentifier(std::uint64_t identifier) {
    if (identifier == 0) {
        throw ControlMessageValidationError(ControlMessageValidationError::Code::invalidCloseIdentifier);
    }
}

void Close::toJson(JsonObjectWriter& out) const {
    out.write("identifier", identifier);
    out.write("intent", intent);
    out.write("termination", termination);
}

Close Close::fromJson(const JsonObjectReader& in) {
    return {.identifier = in.required<std::uint64_t>("identifier"),
            .intent = in.required<CloseIntent>("intent"),
            .termination = in.required<Termination>("termination")};
}

void OperationRejected::validate() const {
    ProtocolWireValidation::validateRequestIdentifier(requestIdentifier);
    ProtocolWireValidation::validateOperationIdentifier(operation);
    // An absent diagnostic passes. std::string size counts bytes, which is the UTF-8 byte count
    // the limit names.
    if (diagnostic &&
        diagnostic->size() > static_cast<std::size_t>(ProtocolLimits::maximumDiagnosticUTF8ByteCount)) {
        throw TerminationValidationError(TerminationValidationError::Code::diagnosticTooLong);
    }
}

void OperationRejected::toJson(JsonObjectWriter& out) const {
    validate();
    out.write("requestIdentifier", requestIdentifier);
    out.write("operation", operation);
    out.write("diagnostic", diagnostic);
}

OperationRejected OperationRejected::fromJson(const JsonObjectReader& in) {
    // A rejection is validated before it is returned, so a malformed one never leaves this
    // function.
    OperationRejected rejection{.requestIdentifier = in.optional<std::string>("requestIdentifier"),
                                .operation = in.required<std::string>("operation"),
                                .diagnostic = in.optional<std::string>("diagnostic")};
    rejection.validate();
    return rejection;
}

}  // namespace olvista::control_message
