/*
 * Builds transport settings for plain TCP and for the two sides of a pair, and all of them share
 * one set of TCP options. The TLS variants start from TLS 1.2, pinned as both minimum and maximum,
 * with the single PSK suite and no keys. They then add keys: one under the client's identity, or
 * one for each usable lookup credential on the host.
 */
#include "olvista/core/TLSParameters.hpp"

namespace olvista::TLSParameters {
namespace {

constexpr std::size_t pairedSecretByteCount = 32;

TCPOptions standardTCPOptions() {
    return TCPOptions{
        .noDelay = true,
        .enableKeepalive = true,
        .keepaliveIdle = std::chrono::seconds(2),
        .keepaliveInterval = std::chrono::seconds(2),
        .keepaliveCount = 8,
    };
}

TLSOptions tls12WithoutKeys() {
    return TLSOptions{
        .minimumVersion = tls12ProtocolVersion,
        .maximumVersion = tls12ProtocolVersion,
        .cipherSuites = {pskWithAES128GCMSHA256},
        .preSharedKeys = {},
    };
}

Parameters tlsParameters(TLSOptions tls) {
    // Only the TLS variants enable peer-to-peer interfaces.
    return Parameters{.tcp = standardTCPOptions(), .tls = std::move(tls), .includePeerToPeer = true};
}

std::vector<std::uint8_t> utf8Bytes(std::string_view text) {
    // Copies the characters as raw bytes, without checking any encoding.
    return {text.begin(), text.end()};
}

}  // namespace

Parameters makeTCPParameters() {
    return Parameters{.tcp = standardTCPOptions(), .tls = {}, .includePeerToPeer = false};
}

Parameters makeParameters(std::string_view identity, std::span<const std::uint8_t> secretKey) {
    auto tls = tls12WithoutKeys();
    if (!identity.empty()) {
        tls.preSharedKeys.push_back(PreSharedKey{platform::SecureBytes(secretKey), utf8Bytes(identity)});
    }
    return tlsParameters(std::move(tls));
}

Parameters makeParameters(const std::map<std::string, ClientLookupCredential>& clientLookupCredentials) {
    auto tls = tls12WithoutKeys();
    // std::map iterates in ascending byte order of its keys, the order the keys are registered in.
    for (const auto& [lookupIdentifier, credential] : clientLookupCredentials) {
        // A bad entry is skipped, not treated as an error, so the remaining entries still receive
        // keys.
        if (!ClientLookupIdentity::isValid(lookupIdentifier) ||
            credential.sharedSecret.size() != pairedSecretByteCount) {
            continue;
        }
        tls.preSharedKeys.push_back(
            PreSharedKey{credential.sharedSecret.copy(), utf8Bytes(lookupIdentifier)});
    }
    return tlsParameters(std::move(tls));
}

}  // namespace olvista::TLSParameters
