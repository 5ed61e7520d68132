#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "olvista/core/JsonCoding.hpp"

namespace olvista {

namespace PairingVerification {
// Bytes of the fresh nonce in each hello.
inline constexpr std::size_t nonceByteCount = 32;
}  // namespace PairingVerification

enum class PairingConfirmationRole {
    client,
    host,
};

inline constexpr std::string_view rawValue(PairingConfirmationRole role) noexcept {
    return role == PairingConfirmationRole::client ? "client" : "host";
}

// The role with exactly this raw value, or nothing.
inline constexpr std::optional<PairingConfirmationRole> pairingConfirmationRole(
    std::string_view text) noexcept {
    if (text == "client") {
        return PairingConfirmationRole::client;
    }
    if (text == "host") {
        return PairingConfirmationRole::host;
    }
    return std::nullopt;
}

template <>
struct JsonTextEnumeration<PairingConfirmationRole> {
    static constexpr std::array<std::pair<PairingConfirmationRole, std::string_view>, 2> cases{{
        {PairingConfirmationRole::client, "client"},
        {PairingConfirmationRole::host, "host"},
    }};
};

// One side's answer to "do the two codes match?", authenticated under the pairing channel.
struct PairingConfirmation {
    bool matches = false;
    PairingConfirmationRole role = PairingConfirmationRole::client;
    std::vector<std::uint8_t> authenticator;  // 32-byte MAC

    void toJson(JsonObjectWriter& out) const;
    static PairingConfirmation fromJson(const JsonObjectReader& in);
    bool operator==(const PairingConfirmation&) const = default;
};

// The client's pairing credential, sealed under the pairing channel.
struct PairingEncryptedCredential {
    std::vector<std::uint8_t> sealedData;  // nonce, ciphertext, tag

    void toJson(JsonObjectWriter& out) const;
    static PairingEncryptedCredential fromJson(const JsonObjectReader& in);
    bool operator==(const PairingEncryptedCredential&) const = default;
};

// The client's proof that it opened the credential.
struct PairingCredentialReceipt {
    std::vector<std::uint8_t> authenticator;  // 32-byte MAC

    void toJson(JsonObjectWriter& out) const;
    static PairingCredentialReceipt fromJson(const JsonObjectReader& in);
    bool operator==(const PairingCredentialReceipt&) const = default;
};

// The host's last word: the pairing is complete, with a sealed sync record when one was asked for.
struct PairingCredentialCompletion {
    std::vector<std::uint8_t> authenticator;  // 32-byte MAC
    std::optional<std::vector<std::uint8_t>> sealedPairingSync;

    void toJson(JsonObjectWriter& out) const;
    static PairingCredentialCompletion fromJson(const JsonObjectReader& in);
    bool operator==(const PairingCredentialCompletion&) const = default;
};

// One message of the nearby pairing exchange. In JSON: {"type": kind name, "data": payload}, where
// a failure's payload is its reason as a string. Byte fields are opaque here; their sizes are the
// business of the pairing computations.
struct PairingMessage {
    enum class Kind : std::uint8_t {
        clientHello,
        hostHello,
        confirmation,
        credential,
        credentialReceipt,
        completed,
        failure,
    };

    struct ClientHello {
        std::string invitationIdentifier;
        std::string clientName;
        std::string clientIdentifier;  // "bc1_" form
        std::vector<std::uint8_t> nonce;
        std::vector<std::uint8_t> ephemeralPublicKey;  // X25519, 32 raw bytes
        std::optional<bool> requestsPairingSync;       // absent means no

        void toJson(JsonObjectWriter& out) const;
        static ClientHello fromJson(const JsonObjectReader& in);
        bool operator==(const ClientHello&) const = default;
    };

    struct HostHello {
        std::vector<std::uint8_t> nonce;
        std::vector<std::uint8_t> ephemeralPublicKey;  // X25519, 32 raw bytes
        std::vector<std::uint8_t> identitySignature;   // DER ECDSA over the host proof payload

        void toJson(JsonObjectWriter& out) const;
        static HostHello fromJson(const JsonObjectReader& in);
        bool operator==(const HostHello&) const = default;
    };

    struct Failure {
        std::string reason;
        bool operator==(const Failure&) const = default;
    };

    // The alternatives in the order of Kind.
    using Payload = std::variant<ClientHello, HostHello, PairingConfirmation, PairingEncryptedCredential,
                                 PairingCredentialReceipt, PairingCredentialCompletion, Failure>;

    Payload payload;

    PairingMessage(ClientHello hello) : payload(std::move(hello)) {}
    PairingMessage(HostHello hello) : payload(std::move(hello)) {}
    PairingMessage(PairingConfirmation confirmation) : payload(std::move(confirmation)) {}
    PairingMessage(PairingEncryptedCredential credential) : payload(std::move(credential)) {}
    PairingMessage(PairingCredentialReceipt receipt) : payload(std::move(receipt)) {}
    PairingMessage(PairingCredentialCompletion completion) : payload(std::move(completion)) {}
    static PairingMessage failure(std::string reason) { return PairingMessage(Failure{std::move(reason)}); }

    Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }

    template <typename T>
    const T* getIf() const noexcept {
        return std::get_if<T>(&payload);
    }

    static std::string_view kindName(Kind kind) noexcept;
    static std::optional<Kind> kind(std::string_view name) noexcept;

    void toJson(JsonObjectWriter& out) const;
    static PairingMessage fromJson(const JsonObjectReader& in);

    bool operator==(const PairingMessage&) const = default;

private:
    explicit PairingMessage(Failure failure) : payload(std::move(failure)) {}
};

}  // namespace olvista
