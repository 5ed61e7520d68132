#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "olvista/core/Error.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/RawValueNames.hpp"

namespace olvista {

// Why a transport probe record or proof was refused. Callers are not told which rule failed.
struct QUICProbeValidationError : Error {
    enum class Code { invalidOffer, invalidResult, invalidProof };
    explicit QUICProbeValidationError(Code code);
    Code code;

    friend bool operator==(const QUICProbeValidationError& a, const QUICProbeValidationError& b) {
        return a.code == b.code;
    }
};

// The client asks the host to start a probe, or to cancel it.
struct QUICProbeRequest {
    UUID identifier;
    bool cancels = false;

    bool operator==(const QUICProbeRequest&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static QUICProbeRequest fromJson(const JsonObjectReader& in);
};

// The session a probe offer belongs to. It cannot be made, nor read from JSON, with a client
// identifier that is not a valid "bc1_" identifier or with a zero generation (`invalidOffer`).
struct QUICProbeSessionBinding {
    QUICProbeSessionBinding(std::string clientIdentifier, std::uint64_t transportKeyGeneration,
                            std::uint64_t listenerGeneration);

    std::string clientIdentifier;
    std::uint64_t transportKeyGeneration;
    std::uint64_t listenerGeneration;

    void validate() const;

    bool operator==(const QUICProbeSessionBinding&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static QUICProbeSessionBinding fromJson(const JsonObjectReader& in);
};

// The host offers a port and a 32-byte ticket, the key of the probe proofs.
struct QUICProbeOffer {
    UUID identifier;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> ticket;
    QUICProbeSessionBinding sessionBinding;

    // A non-zero port, a 32-byte ticket and a valid binding; otherwise `invalidOffer`.
    void validate() const;

    bool operator==(const QUICProbeOffer&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static QUICProbeOffer fromJson(const JsonObjectReader& in);
};

struct QUICProbeResult {
    enum class Outcome : std::uint8_t {
        success,
        cancelled,
        deadlineExceeded,
        invalidOffer,
        identityUnavailable,
        certificateRejected,
        connectionFailed,
        authenticationFailed,
        protocolViolation,
        datagramUnavailable,
    };

    UUID identifier;
    Outcome outcome = Outcome::success;
    std::int64_t reliableStreamCount = 0;
    std::int64_t datagramByteCount = 0;
    std::int64_t usableDatagramByteCount = 0;

    // Counts within their ranges (negative counts fail), and the full proof size on success;
    // otherwise `invalidResult`.
    void validate() const;

    bool operator==(const QUICProbeResult&) const = default;
    void toJson(JsonObjectWriter& out) const;
    static QUICProbeResult fromJson(const JsonObjectReader& in);
};

template <>
struct RawValueNames<QUICProbeResult::Outcome> {
    static constexpr std::array<std::string_view, 10> names{"success",
                                                            "cancelled",
                                                            "deadlineExceeded",
                                                            "invalidOffer",
                                                            "identityUnavailable",
                                                            "certificateRejected",
                                                            "connectionFailed",
                                                            "authenticationFailed",
                                                            "protocolViolation",
                                                            "datagramUnavailable"};
};

OLVISTA_CONTROL_MESSAGE_PAYLOAD(quicProbeRequest, QUICProbeRequest);

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::quicProbeOffer> {
    using Payload = QUICProbeOffer;
    static void validate(const Payload& offer, bool) { offer.validate(); }
};

template <>
struct ControlMessagePayloadTraits<ControlMessageKind::quicProbeResult> {
    using Payload = QUICProbeResult;
    static void validate(const Payload& result, bool) { result.validate(); }
};

}  // namespace olvista
