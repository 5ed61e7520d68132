#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"

namespace olvista::control_message {

// A liveness probe; identifier 0 is an ordinary value.
struct Ping {
    std::uint64_t identifier = 0;
    bool operator==(const Ping&) const = default;
    void toJson(JsonObjectWriter& out) const { out.write("identifier", identifier); }
    static Ping fromJson(const JsonObjectReader& in) { return {in.required<std::uint64_t>("identifier")}; }
};

// The answer to the ping with the same identifier.
struct Pong {
    std::uint64_t identifier = 0;
    bool operator==(const Pong&) const = default;
    void toJson(JsonObjectWriter& out) const { out.write("identifier", identifier); }
    static Pong fromJson(const JsonObjectReader& in) { return {in.required<std::uint64_t>("identifier")}; }
};

// Starts the close handshake; acknowledged by a close acknowledgment with the same identifier.
struct Close {
    std::uint64_t identifier = 0;
    CloseIntent intent;
    Termination termination;

    bool operator==(const Close&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static Close fromJson(const JsonObjectReader& in);
};

struct CloseAck {
    std::uint64_t identifier = 0;
    bool operator==(const CloseAck&) const = default;
    void toJson(JsonObjectWriter& out) const { out.write("identifier", identifier); }
    static CloseAck fromJson(const JsonObjectReader& in) {
        return {in.required<std::uint64_t>("identifier")};
    }
};

// The refusal of one operation the client asked for. Checks itself when read and when written.
struct OperationRejected {
    std::optional<std::string> requestIdentifier;
    std::string operation;
    std::optional<std::string> diagnostic;

    // The request identifier rule, the operation identifier rule, then a diagnostic of at most 256
    // UTF-8 bytes (refused with the termination's `diagnosticTooLong`).
    void validate() const;

    bool operator==(const OperationRejected&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static OperationRejected fromJson(const JsonObjectReader& in);
};

void validateCloseIdentifier(std::uint64_t identifier);

}  // namespace olvista::control_message

namespace olvista {

OLVISTA_CONTROL_MESSAGE_PAYLOAD(ping, control_message::Ping);
OLVISTA_CONTROL_MESSAGE_PAYLOAD(pong, control_message::Pong);

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::close> {
    using Payload = control_message::Close;
    static void validate(const Payload& close, bool) {
        control_message::validateCloseIdentifier(close.identifier);
        close.termination.validate();
    }
};

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::closeAck> {
    using Payload = control_message::CloseAck;
    static void validate(const Payload& closeAck, bool) {
        control_message::validateCloseIdentifier(closeAck.identifier);
    }
};

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::operationRejected> {
    using Payload = control_message::OperationRejected;
    static void validate(const Payload& rejection, bool) { rejection.validate(); }
};

}  // namespace olvista
