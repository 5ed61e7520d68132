/*
 * Decodes a tagged union by finding which single known case name the object holds.
 */
#include "olvista/messages/TaggedUnionCoding.hpp"

#include <optional>

namespace olvista {

TaggedCase readTaggedCase(const JsonValue& in, std::span<const std::string_view> caseNames) {
    const JsonObjectReader object = in.readObject();
    std::optional<std::size_t> found;
    // Scans every name instead of stopping at the first match, so a second case member is caught.
    // Example: names {a, b} with members b and x give index 1, while a and b together fail.
    for (std::size_t index = 0; index < caseNames.size(); ++index) {
        if (!object.contains(caseNames[index])) {
            continue;
        }
        if (found) {
            in.fail(DecodingError::Code::typeMismatch, DecodingError::invalidNumberOfKeys);
        }
        found = index;
    }
    if (!found) {
        in.fail(DecodingError::Code::typeMismatch, DecodingError::invalidNumberOfKeys);
    }
    return {*found, object.requiredValue(caseNames[*found]).readObject()};
}

}  // namespace olvista
