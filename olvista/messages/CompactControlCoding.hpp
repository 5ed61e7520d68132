#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "olvista/core/Error.hpp"
#include "olvista/messages/ControlMessage.hpp"

namespace olvista {

// The compact binary body of pointer, button, scroll, system-action and magnify input events and
// of the host's cursor position: a kind byte and fixed-width big-endian fields, for sessions that
// agreed on compact coding. The encoder only gives a body for a message it can represent exactly
// (apart from the documented loss below); everything else travels as JSON.
//
// The one loss: a scroll whose direction is marked inverted from the device is sent compact and
// read back with the mark absent.
struct CompactControlCoding {
    struct CodingError : Error {
        enum class Code {
            unknownKind,
            unexpectedLength,
            invalidBoolean,
            unknownMouseButton,
            unknownScrollPhase,
            unknownMagnifyPhase,
            unknownSystemAction,
            emptyBody,
            nonFiniteCoordinate,
        };

        // A case whose payload is one offending byte (unknownKind, invalidBoolean and the unknown
        // codes), or none (emptyBody, nonFiniteCoordinate).
        explicit CodingError(Code code, std::uint8_t value = 0);
        static CodingError unexpectedLength(std::uint8_t kind, std::int64_t expected, std::int64_t actual);

        Code code;
        // The offending byte or code; for unexpectedLength the kind byte.
        std::uint8_t value = 0;
        // Lengths of the body after the kind byte, for unexpectedLength only.
        std::int64_t expected = 0;
        std::int64_t actual = 0;

        friend bool operator==(const CodingError& a, const CodingError& b) {
            return a.code == b.code && a.value == b.value && a.expected == b.expected && a.actual == b.actual;
        }
    };

    // The body, or nothing when the message is not eligible. Never fails.
    static std::optional<std::vector<std::uint8_t>> encode(const ControlMessage& message);
    // An input-event or cursor-position message; allocates nothing.
    static ControlMessage decode(std::span<const std::uint8_t> body);
};

}  // namespace olvista
