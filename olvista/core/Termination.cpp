/*
 * Enforces the termination record's rules and codes it to and from JSON, running validate in both
 * directions. The checks run in a fixed order, the bounds first and then the disposition rules, so
 * a record that breaks several rules reports the earliest one. The thrown error carries its code
 * along with a fixed message taken from describe.
 */
#include "olvista/core/Termination.hpp"

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/ProtocolLimits.hpp"

namespace olvista {
namespace {

using Code = TerminationValidationError::Code;

const char* describe(Code code) {
    switch (code) {
        case Code::diagnosticTooLong:
            return "termination diagnostic is too long";
        case Code::retryDelayTooLong:
            return "termination retry delay is too long";
        case Code::retryDelayRequired:
            return "termination retry delay is required";
        case Code::retryDelayNotAllowed:
            return "termination retry delay is not allowed";
    }
    // Reached only for a value outside the enum's listed codes.
    return "invalid termination";
}

}  // namespace

TerminationValidationError::TerminationValidationError(Code code) : Error(describe(code)), code(code) {}

void Termination::validate() const {
    if (diagnostic &&
        diagnostic->size() > static_cast<std::size_t>(ProtocolLimits::maximumDiagnosticUTF8ByteCount)) {
        throw TerminationValidationError(Code::diagnosticTooLong);
    }
    if (retryDelayMilliseconds && *retryDelayMilliseconds > ProtocolLimits::maximumRetryDelayMilliseconds) {
        throw TerminationValidationError(Code::retryDelayTooLong);
    }
    if (retryDisposition == RetryDisposition::retryAfterDelay && !retryDelayMilliseconds) {
        throw TerminationValidationError(Code::retryDelayRequired);
    }
    // Example: retry with a delay of 1000 throws retryDelayNotAllowed, retryAfterDelay with 1000
    // passes, and disposition 7 with 1000 passes because only the bound applies to it.
    const bool takesNoDelay = retryDisposition == RetryDisposition::doNotRetry ||
                              retryDisposition == RetryDisposition::retry ||
                              retryDisposition == RetryDisposition::rePair;
    // Dispositions a newer peer defines set no rule on the delay beyond its bound.
    if (takesNoDelay && retryDelayMilliseconds) {
        throw TerminationValidationError(Code::retryDelayNotAllowed);
    }
}

void Termination::toJson(JsonObjectWriter& out) const {
    // Validation runs before the first write, so an invalid record leaves the writer untouched.
    validate();
    out.write("code", code);
    out.write("retryDisposition", retryDisposition);
    out.write("retryDelayMilliseconds", retryDelayMilliseconds);
    out.write("diagnostic", diagnostic);
}

Termination Termination::fromJson(const JsonObjectReader& in) {
    // Braced initialisation reads the members in order, so the first missing or malformed one
    // in the order code, disposition, delay, diagnostic is the one reported.
    Termination termination{
        .code = in.required<TerminationCode>("code"),
        .retryDisposition = in.required<RetryDisposition>("retryDisposition"),
        .retryDelayMilliseconds = in.optional<std::uint32_t>("retryDelayMilliseconds"),
        .diagnostic = in.optional<std::string>("diagnostic"),
    };
    // A record that parsed but breaks a rule is rejected here, after all four fields have been
    // read.
    termination.validate();
    return termination;
}

}  // namespace olvista
