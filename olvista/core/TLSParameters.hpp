#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/ClientLookupIdentity.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

// Connection settings for the framed protocol over a byte stream: plain TCP, or TLS 1.2 limited to
// one pre-shared-key cipher suite. These are values for the transport that opens the connection
// (socket options and the TLS library's session settings); nothing here opens anything.
namespace TLSParameters {

inline constexpr std::uint16_t tls12ProtocolVersion = 0x0303;
// TLS_PSK_WITH_AES_128_GCM_SHA256: no certificates, the pair's shared secret is the only key.
inline constexpr std::uint16_t pskWithAES128GCMSHA256 = 0x00A8;

// The same on every connection: small control records must not wait for Nagle's algorithm, and a
// peer that vanished is noticed after about 2 s + 8 × 2 s.
struct TCPOptions {
    bool noDelay = false;
    bool enableKeepalive = false;
    std::chrono::seconds keepaliveIdle{0};
    std::chrono::seconds keepaliveInterval{0};
    std::uint32_t keepaliveCount = 0;

    bool operator==(const TCPOptions&) const = default;
};

struct PreSharedKey {
    platform::SecureBytes key;
    std::vector<std::uint8_t> identity;

    bool operator==(const PreSharedKey&) const = default;
};

struct TLSOptions {
    std::uint16_t minimumVersion = 0;
    std::uint16_t maximumVersion = 0;
    std::vector<std::uint16_t> cipherSuites;
    // In registration order; the TLS layer picks the key whose identity the client names.
    std::vector<PreSharedKey> preSharedKeys;

    bool operator==(const TLSOptions&) const = default;
};

struct Parameters {
    TCPOptions tcp;
    std::optional<TLSOptions> tls;  // absent for plain TCP
    bool includePeerToPeer = false;

    bool operator==(const Parameters&) const = default;
};

// Plain TCP; peer-to-peer interfaces are not enabled.
Parameters makeTCPParameters();

// The client side: one pre-shared key, the secret unchanged under the identity's UTF-8 bytes (the
// client's lookup identifier). An empty identity registers no key at all.
Parameters makeParameters(std::string_view identity, std::span<const std::uint8_t> secretKey);

// The host side: one pre-shared key per usable entry of the lookup table, in ascending order of
// lookup identifier. An entry is usable when its key is a valid lookup identifier and its secret is
// 32 bytes; the key is not recomputed. With no usable entry no client can finish a handshake.
Parameters makeParameters(const std::map<std::string, ClientLookupCredential>& clientLookupCredentials);

}  // namespace TLSParameters

}  // namespace olvista
