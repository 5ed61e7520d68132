#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "olvista/core/EncryptionMode.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/core/PairingCredential.hpp"
#include "platform/crypto/SecureBytes.hpp"
#include "shared/HostIdentityKeyMaterial.hpp"
#include "shared/StreamingPresets.hpp"

namespace kestrand {

// The whole configuration of locked access, sent by the desktop application and held in memory
// only. Its JSON members may come in any order; unknown members are ignored.
struct LockedHostProvision {
    static constexpr std::int64_t currentVersion = 1;
    static constexpr std::size_t maximumHostNameByteCount = 256;
    // The most paired clients direct admission can tell apart.
    static constexpr std::size_t maximumCredentialCount = 64;

    std::int64_t version = currentVersion;
    std::string hostName;
    std::string hostIdentifier;
    HostIdentityKeyMaterial hostIdentityKey;
    std::vector<olvista::PairingCredential> credentials;
    QualityPreset qualityPreset = QualityPreset::automatic;
    BitratePreset bitratePreset = BitratePreset::automatic;
    FrameRatePreset frameRatePreset = FrameRatePreset::adaptive;
    VideoPerformancePreset videoPerformancePreset = VideoPerformancePreset::balanced;
    bool reducesMinorUpdates = false;
    bool preventsSystemSleep = false;
    olvista::EncryptionMode encryptionMode = olvista::EncryptionMode::chaChaPoly;
    bool allowsDisplayHidden = false;
    bool quicTransportIsEnabled = false;
    bool allowsPeerToPeerTransport = false;  // absent or null reads as false
    bool peerToPeerOnly = false;
    bool shouldListen = false;

    LockedHostProvision copy() const;

    // Checks in a fixed order and stops at the first failure. Every failure is the access error
    // invalidProvision, except the key-pair check (run only when `checkingKey`), which throws its
    // own error.
    void validate(bool checkingKey) const;

    // Client identifier to shared secret, for a provision that passed validation.
    std::map<std::string, platform::SecureBytes> secretsByClientIdentifier() const;

    bool operator==(const LockedHostProvision&) const = default;

    void toJson(olvista::JsonObjectWriter& out) const;
    static LockedHostProvision fromJson(const olvista::JsonObjectReader& in);
};

}  // namespace kestrand
