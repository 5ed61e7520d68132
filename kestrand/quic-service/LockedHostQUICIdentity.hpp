#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrand/quic-service/HostQUICIdentity.hpp"
#include "kestrand/quic-service/LockedHostQUICIdentityRecord.hpp"
#include "platform/keychain/Keychain.hpp"

namespace kestrand {

// The host's persistent QUIC identity: a P-256 key, its self-signed certificate and the binding
// record, in the keychain. Renews the certificate for the same key when at most the renewal window
// of validity remains; makes a new key only on first use, after a reset, or on rotation. The
// operations run one at a time and block on the store: call them off the network thread.
class LockedHostQUICIdentity {
public:
    static constexpr const char* keyLabel = LockedHostQUICIdentityRecord::keyLabel;
    static constexpr const char* bindingService = "com.quendal.Brivon.LockedHost.quic.binding";
    static constexpr const char* bindingAccount = "primary";
    static constexpr const char* accessDescription = "Brivon Zadivi Doziro QUIC";

    explicit LockedHostQUICIdentity(std::shared_ptr<platform::Keychain> keychain);

    // The process-wide store over the file store under the state directory.
    static LockedHostQUICIdentity& shared();

    HostQUICIdentity::Material loadOrCreate(double now);
    HostQUICIdentity::Material rotate(double now);
    void reset();

    // The material last built or loaded, for tests and diagnostics.
    std::optional<HostQUICIdentity::Material> cachedMaterial() const;

private:
    HostQUICIdentity::Material loadOrCreateLocked(double now);
    HostQUICIdentity::Material create(std::uint64_t generation,
                                      const std::optional<LockedHostQUICIdentityRecord>& previous,
                                      double now);
    void openKeychain();
    std::optional<LockedHostQUICIdentityRecord> readRecord();
    platform::P256SigningKey privateKey(const std::vector<std::uint8_t>& tag);
    bool anyIdentityKey();
    void writeRecord(const LockedHostQUICIdentityRecord& record, bool exists);
    void deleteRetiredKeys(const std::vector<std::uint8_t>& currentTag);

    std::shared_ptr<platform::Keychain> keychain_;
    mutable std::mutex mutex_;
    std::optional<HostQUICIdentity::Material> cached_;
    std::optional<std::int64_t> cachedNotValidBefore_;
};

}  // namespace kestrand
