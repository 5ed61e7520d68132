#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrand {

// The binding record that ties the identity key (by its tag) to its certificate and generation.
// Stored as JSON: "version" and "generation" as exact integers, the byte fields as padded Base64.
struct LockedHostQUICIdentityRecord {
    static constexpr const char* keyLabel = "com.quendal.Brivon.LockedHost.quic.identity";
    static constexpr std::size_t maximumTagSize = 256;
    static constexpr std::size_t maximumCertificateSize = 16'384;
    static constexpr std::size_t maximumStoredSize = 32'768;

    std::int64_t version = 1;
    std::vector<std::uint8_t> privateKeyTag;
    std::vector<std::uint8_t> certificate;
    std::vector<std::uint8_t> publicKeySHA256;
    std::uint64_t generation = 0;

    friend bool operator==(const LockedHostQUICIdentityRecord&,
                           const LockedHostQUICIdentityRecord&) = default;

    // Throws HostQUICIdentityError(invalidTransportBinding) when a field breaks the record's rules.
    void check() const;

    std::vector<std::uint8_t> encodeJSON() const;
    // The stored bytes: empty or longer than the maximum is invalidTransportBinding; a JSON that
    // does not decode throws the decoder's DecodingError unchanged; then the record is checked.
    static LockedHostQUICIdentityRecord decodeStored(std::span<const std::uint8_t> bytes);
};

}  // namespace kestrand
