#pragma once

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/Termination.hpp"

namespace olvista {

// The JSON form of the termination codes and the termination record, which close messages and
// authentication results carry. Codes are bare numbers and keep every raw value; the record checks
// itself on both ways, so an invalid termination is neither read nor written.
template <>
struct JsonCoding<TerminationCode> {
    static void write(JsonValueWriter& out, TerminationCode code) { out.writeInteger(code.rawValue); }
    static TerminationCode read(const JsonValue& in) { return {in.readInteger<std::uint16_t>()}; }
};

template <>
struct JsonCoding<RetryDisposition> {
    static void write(JsonValueWriter& out, RetryDisposition disposition) {
        out.writeInteger(disposition.rawValue);
    }
    static RetryDisposition read(const JsonValue& in) { return {in.readInteger<std::uint8_t>()}; }
};

template <>
struct JsonCoding<CloseIntent> {
    static void write(JsonValueWriter& out, CloseIntent intent) { out.writeInteger(intent.rawValue); }
    static CloseIntent read(const JsonValue& in) { return {in.readInteger<std::uint8_t>()}; }
};

template <>
struct JsonCoding<Termination> {
    static void write(JsonValueWriter& out, const Termination& termination);
    static Termination read(const JsonValue& in);
};

}  // namespace olvista
