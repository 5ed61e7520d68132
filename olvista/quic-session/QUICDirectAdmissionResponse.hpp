#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/Termination.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICEndpointRole.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"

namespace olvista {

// The signed part of a grant answer: the session the later handshake must name and the host's
// transport identity it will meet there.
class QUICDirectAdmissionGrant {
public:
    static constexpr std::size_t fieldsByteCount = 98;

    // invalidRecord for any broken field rule.
    QUICDirectAdmissionGrant(UUID sessionIdentifier, std::uint64_t listenerGeneration,
                             std::vector<std::uint8_t> transportPublicKeySHA256,
                             std::uint64_t transportKeyGeneration, QUICEndpointRole endpointRole,
                             QUICSessionPolicy policy, std::vector<std::uint8_t> hostNonce);

    // The 98 field bytes, and reading them back from the start of a body (invalidRecord).
    std::vector<std::uint8_t> encodedFields() const;
    static QUICDirectAdmissionGrant decodeFields(ByteReader& in);

    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint64_t listenerGeneration() const noexcept { return listenerGeneration_; }
    const std::vector<std::uint8_t>& transportPublicKeySHA256() const noexcept {
        return transportPublicKeySHA256_;
    }
    std::uint64_t transportKeyGeneration() const noexcept { return transportKeyGeneration_; }
    QUICEndpointRole endpointRole() const noexcept { return endpointRole_; }
    QUICSessionPolicy policy() const noexcept { return policy_; }
    const std::vector<std::uint8_t>& hostNonce() const noexcept { return hostNonce_; }

    bool operator==(const QUICDirectAdmissionGrant&) const = default;

private:
    UUID sessionIdentifier_;
    std::uint64_t listenerGeneration_;
    std::vector<std::uint8_t> transportPublicKeySHA256_;
    std::uint64_t transportKeyGeneration_;
    QUICEndpointRole endpointRole_;
    QUICSessionPolicy policy_;
    std::vector<std::uint8_t> hostNonce_;
};

// The signed part of an identity answer: the host's transport identity only.
class QUICDirectAdmissionIdentity {
public:
    static constexpr std::size_t fieldsByteCount = 73;

    QUICDirectAdmissionIdentity(std::vector<std::uint8_t> transportPublicKeySHA256,
                                std::uint64_t transportKeyGeneration, QUICEndpointRole endpointRole,
                                std::vector<std::uint8_t> hostNonce);

    std::vector<std::uint8_t> encodedFields() const;
    static QUICDirectAdmissionIdentity decodeFields(ByteReader& in);

    const std::vector<std::uint8_t>& transportPublicKeySHA256() const noexcept {
        return transportPublicKeySHA256_;
    }
    std::uint64_t transportKeyGeneration() const noexcept { return transportKeyGeneration_; }
    QUICEndpointRole endpointRole() const noexcept { return endpointRole_; }
    const std::vector<std::uint8_t>& hostNonce() const noexcept { return hostNonce_; }

    bool operator==(const QUICDirectAdmissionIdentity&) const = default;

private:
    std::vector<std::uint8_t> transportPublicKeySHA256_;
    std::uint64_t transportKeyGeneration_;
    QUICEndpointRole endpointRole_;
    std::vector<std::uint8_t> hostNonce_;
};

// What the client learns from an answer.
struct QUICDirectAdmissionResponse {
    std::variant<QUICDirectAdmissionGrant, QUICDirectAdmissionIdentity, Termination> value;

    const QUICDirectAdmissionGrant* grant() const noexcept {
        return std::get_if<QUICDirectAdmissionGrant>(&value);
    }
    const QUICDirectAdmissionIdentity* identity() const noexcept {
        return std::get_if<QUICDirectAdmissionIdentity>(&value);
    }
    const Termination* refusal() const noexcept { return std::get_if<Termination>(&value); }

    bool operator==(const QUICDirectAdmissionResponse&) const = default;
};

// The signature and authentication code that close every answer body.
struct QUICDirectAdmissionAnswerTrailer {
    static constexpr std::size_t maximumSignatureByteCount = 80;
    static constexpr std::size_t codeByteCount = 32;

    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> authenticationCode;

    // Reads the rest of a body: length 1...80, the signature, 32 code bytes, then nothing
    // (invalidRecord otherwise).
    static QUICDirectAdmissionAnswerTrailer decode(ByteReader& in);
};

}  // namespace olvista
