#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "olvista/quic-session/QUICClientHello.hpp"
#include "olvista/quic-session/QUICHostHello.hpp"

namespace olvista {

// One of the five messages of the session handshake, in the order they travel. The wire tag is
// the alternative's position plus one.
struct QUICHandshakeMessage {
    enum class Tag : std::uint8_t {
        clientHello = 1,
        hostHello = 2,
        hostProof = 3,
        clientProof = 4,
        hostCompletion = 5,
    };

    // The host's signature over the transcript and its code proving the pairing secret.
    struct HostProof {
        std::vector<std::uint8_t> identitySignature;  // DER ECDSA P-256, 1...80 bytes
        std::vector<std::uint8_t> secretCode;         // 32 bytes
        bool operator==(const HostProof&) const = default;
    };
    // The client's authentication code, 32 bytes.
    struct ClientProof {
        std::vector<std::uint8_t> code;
        bool operator==(const ClientProof&) const = default;
    };
    // The host's completion code, 32 bytes.
    struct HostCompletion {
        std::vector<std::uint8_t> code;
        bool operator==(const HostCompletion&) const = default;
    };

    using Value = std::variant<QUICClientHello, QUICHostHello, HostProof, ClientProof, HostCompletion>;
    Value value;

    Tag tag() const noexcept { return static_cast<Tag>(value.index() + 1); }

    template <typename T>
    const T* get() const noexcept {
        return std::get_if<T>(&value);
    }

    bool operator==(const QUICHandshakeMessage&) const = default;
};

}  // namespace olvista
