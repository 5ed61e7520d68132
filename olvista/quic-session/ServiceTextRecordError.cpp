/*
 * Builds the record error's message from a fixed prefix, the name of the case and, when there is
 * one, the key in parentheses. The constructor without a key delegates with an empty key, so an
 * empty key also gives no parentheses.
 */
#include "olvista/quic-session/ServiceTextRecordError.hpp"

#include <utility>

namespace olvista {

ServiceTextRecordError::ServiceTextRecordError(Code code) : ServiceTextRecordError(code, std::string()) {}

ServiceTextRecordError::ServiceTextRecordError(Code code, std::string key)
    : Error(std::string("service text record: ") + name(code) + (key.empty() ? "" : " (" + key + ")")),
      code(code),
      key(std::move(key)) {}

const char* ServiceTextRecordError::name(Code code) noexcept {
    switch (code) {
        case Code::invalidKey:
            return "invalidKey";
        case Code::duplicateKey:
            return "duplicateKey";
        case Code::entryTooLong:
            return "entryTooLong";
        case Code::missingValue:
            return "missingValue";
        case Code::invalidValue:
            return "invalidValue";
        case Code::malformed:
            return "malformed";
        case Code::unsupportedVersion:
            return "unsupportedVersion";
    }
    // Reached only for a value outside the listed cases, such as one cast from an integer.
    return "unknown";
}

}  // namespace olvista
