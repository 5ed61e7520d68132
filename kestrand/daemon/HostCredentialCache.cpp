/*
 * Holds a host's paired-client secrets by client identifier, together with the lookup credentials
 * derived from them by lookup identifier. Both maps are built from the same secrets, in the
 * constructor and in replaceSecrets. Readers take the mutex and get their own result through
 * copy(), never a reference into the maps. changedClientIdentifiers compares two secret maps
 * without touching the cache's state.
 */
#include "kestrand/daemon/HostCredentialCache.hpp"

namespace kestrand {

// Each SecureBytes value goes through copy(), so the result owns its entries apart from `secrets`.
HostCredentialCache::Secrets HostCredentialCache::copy(const Secrets& secrets) {
    Secrets copied;
    for (const auto& [client, secret] : secrets) {
        copied.emplace(client, secret.copy());
    }
    return copied;
}

// The lookup map is derived from the parameter rather than the member, which is equally valid.
// hostIdentifier_ is declared before both maps, so it is already set when the derivation reads it.
HostCredentialCache::HostCredentialCache(std::string hostIdentifier, const Secrets& secretsByClientIdentifier)
    : hostIdentifier_(std::move(hostIdentifier)),
      secretsByClientIdentifier_(copy(secretsByClientIdentifier)),
      credentialsByLookupIdentifier_(
          olvista::ClientLookupIdentity::credentials(hostIdentifier_, secretsByClientIdentifier)) {}

std::optional<platform::SecureBytes> HostCredentialCache::secret(const std::string& clientIdentifier) const {
    std::lock_guard lock(mutex_);
    const auto found = secretsByClientIdentifier_.find(clientIdentifier);
    if (found == secretsByClientIdentifier_.end()) {
        return std::nullopt;
    }
    return found->second.copy();
}

std::optional<olvista::ClientLookupCredential> HostCredentialCache::credential(
    const std::string& lookupIdentifier) const {
    std::lock_guard lock(mutex_);
    const auto found = credentialsByLookupIdentifier_.find(lookupIdentifier);
    if (found == credentialsByLookupIdentifier_.end()) {
        return std::nullopt;
    }
    return found->second.copy();
}

HostCredentialCache::Secrets HostCredentialCache::secretsSnapshot() const {
    std::lock_guard lock(mutex_);
    return copy(secretsByClientIdentifier_);
}

HostCredentialCache::Secrets HostCredentialCache::replaceSecrets(const Secrets& secrets) {
    // A keyed hash per client: derived before the lock is taken.
    auto lookup = olvista::ClientLookupIdentity::credentials(hostIdentifier_, secrets);
    // Both maps are fully built before the lock is taken, so the lock covers only the two swaps.
    auto replacement = copy(secrets);
    std::lock_guard lock(mutex_);
    secretsByClientIdentifier_.swap(replacement);
    credentialsByLookupIdentifier_.swap(lookup);
    // After the swap, `replacement` holds the previous secrets, which become the returned map.
    return replacement;
}

// Example: previous {a: x, b: y} and next {a: x, b: z, c: w} give {b}. Removed clients count as
// changed, but c, which is new, does not.
std::set<std::string> HostCredentialCache::changedClientIdentifiers(const Secrets& previous,
                                                                    const Secrets& next) {
    std::set<std::string> changed;
    for (const auto& [client, secret] : previous) {
        const auto found = next.find(client);
        if (found == next.end() || !(found->second == secret)) {
            changed.insert(client);
        }
    }
    return changed;
}

}  // namespace kestrand
