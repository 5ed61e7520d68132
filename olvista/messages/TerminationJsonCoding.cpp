/*
 * Writes and reads a Termination as a JSON object, running its validate() in both directions.
 */
#include "olvista/messages/TerminationJsonCoding.hpp"

namespace olvista {

void JsonCoding<Termination>::write(JsonValueWriter& out, const Termination& termination) {
    // Validation comes before writeObject, so an invalid record throws before any object is
    // started in the output.
    termination.validate();
    auto object = out.writeObject();
    object.write("code", termination.code);
    object.write("retryDisposition", termination.retryDisposition);
    object.write("retryDelayMilliseconds", termination.retryDelayMilliseconds);
    object.write("diagnostic", termination.diagnostic);
}

Termination JsonCoding<Termination>::read(const JsonValue& in) {
    const auto object = in.readObject();
    Termination termination{
        .code = object.required<TerminationCode>("code"),
        .retryDisposition = object.required<RetryDisposition>("retryDisposition"),
        .retryDelayMilliseconds = object.optional<std::uint32_t>("retryDelayMilliseconds"),
        .diagnostic = object.optional<std::string>("diagnostic")};
    // All members are decoded first, so a missing code or retry disposition fails as a decoding
    // error before the record's own rules run.
    termination.validate();
    return termination;
}

}  // namespace olvista
