#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "olvista/core/ClientLookupIdentity.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace kestrand {

// The paired clients of the running network service, found by client identifier or by lookup
// identifier. Shared with session setup on other threads: both maps are swapped together under
// the lock, so no reader ever sees a lookup entry whose client was already withdrawn.
class HostCredentialCache {
public:
    using Secrets = std::map<std::string, platform::SecureBytes>;

    HostCredentialCache(std::string hostIdentifier, const Secrets& secretsByClientIdentifier);

    std::optional<platform::SecureBytes> secret(const std::string& clientIdentifier) const;
    std::optional<olvista::ClientLookupCredential> credential(const std::string& lookupIdentifier) const;
    Secrets secretsSnapshot() const;
    // Returns the map it replaces.
    Secrets replaceSecrets(const Secrets& secrets);

    const std::string& hostIdentifier() const noexcept { return hostIdentifier_; }

    // The clients of `previous` whose secret is gone from `next` or differs from it. Clients new in
    // `next` are not included.
    static std::set<std::string> changedClientIdentifiers(const Secrets& previous, const Secrets& next);

private:
    static Secrets copy(const Secrets& secrets);

    const std::string hostIdentifier_;
    mutable std::mutex mutex_;
    Secrets secretsByClientIdentifier_;
    std::map<std::string, olvista::ClientLookupCredential> credentialsByLookupIdentifier_;
};

}  // namespace kestrand
