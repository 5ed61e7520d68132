/*
 * Implements the provision's copy, its validation, its secret lookup and its JSON coding. copy
 * takes the key material and each credential through their own copy methods. validate runs a fixed
 * sequence of checks, each throwing invalidProvision through one helper, and ends with
 * per-credential checks against the host's identity. secretsByClientIdentifier relies on that
 * validation having refused repeated client identifiers.
 */
#include "shared/LockedHostProvision.hpp"

#include <algorithm>
#include <set>

#include "olvista/core/HostPublicIdentity.hpp"
#include "shared/LockedHostAccessError.hpp"

namespace kestrand {
namespace {

// A single throwing helper gives every provision failure the same code, and [[noreturn]] tells the
// compiler that validate does not continue past a call.
[[noreturn]] void invalid() {
    throw LockedHostAccessError(LockedHostAccessError::Code::invalidProvision);
}

}  // namespace

// Builds a new credential vector from each credential's copy() and takes hostIdentityKey.copy(),
// so the key data and every shared secret go through their own copy. The aggregate's members are
// listed in declaration order, so a new member must be added here as well.
LockedHostProvision LockedHostProvision::copy() const {
    std::vector<olvista::PairingCredential> copiedCredentials;
    copiedCredentials.reserve(credentials.size());
    for (const auto& credential : credentials) {
        copiedCredentials.push_back(credential.copy());
    }
    return LockedHostProvision{version,
                               hostName,
                               hostIdentifier,
                               hostIdentityKey.copy(),
                               std::move(copiedCredentials),
                               qualityPreset,
                               bitratePreset,
                               frameRatePreset,
                               videoPerformancePreset,
                               reducesMinorUpdates,
                               preventsSystemSleep,
                               encryptionMode,
                               allowsDisplayHidden,
                               quicTransportIsEnabled,
                               allowsPeerToPeerTransport,
                               peerToPeerOnly,
                               shouldListen};
}

// Checks run cheapest first, and the key-pair load runs before the identifier check that uses the
// public key.
void LockedHostProvision::validate(bool checkingKey) const {
    // A provision of any other version, older or newer, is refused outright.
    if (version != currentVersion) {
        invalid();
    }
    // The name must hold 1 to 256 bytes, so a 257-byte name fails; the limit counts bytes, not
    // characters.
    if (hostName.empty() || hostName.size() > maximumHostNameByteCount) {
        invalid();
    }
    if (credentials.size() > maximumCredentialCount) {
        invalid();
    }
    // A provision that asks to listen must name at least one client; without shouldListen an empty
    // credential list is allowed.
    if (shouldListen && credentials.empty()) {
        invalid();
    }
    // With checkingKey, a key whose public half does not match throws the store's
    // invalidStoredIdentity here, before any invalidProvision from the identifier check.
    if (checkingKey) {
        hostIdentityKey.validateKeyPair();
    }
    // The host identifier must agree with the public key under the shared identity rule, whether
    // or not the private key was loaded.
    if (!olvista::HostPublicIdentity::isValid(hostIdentifier, hostIdentityKey.publicKey)) {
        invalid();
    }
    // Each credential must be valid on its own, name this host's identifier and public key, and
    // carry a new client identifier. insert returns false in second for a repeat, so a second
    // credential for the same client fails.
    std::set<std::string> seenClients;
    for (const auto& credential : credentials) {
        if (!credential.isValid() || credential.hostIdentifier != hostIdentifier ||
            credential.hostPublicKey != hostIdentityKey.publicKey ||
            !seenClients.insert(credential.clientIdentifier).second) {
            invalid();
        }
    }
}

// insert_or_assign would keep the last secret for a repeated client, but a validated provision has
// no repeats; each value comes from sharedSecret.copy().
std::map<std::string, platform::SecureBytes> LockedHostProvision::secretsByClientIdentifier() const {
    std::map<std::string, platform::SecureBytes> secrets;
    for (const auto& credential : credentials) {
        secrets.insert_or_assign(credential.clientIdentifier, credential.sharedSecret.copy());
    }
    return secrets;
}

void LockedHostProvision::toJson(olvista::JsonObjectWriter& out) const {
    out.write("version", version);
    out.write("hostName", hostName);
    out.write("hostIdentifier", hostIdentifier);
    out.write("hostIdentityKey", hostIdentityKey);
    out.write("credentials", credentials);
    out.write("qualityPreset", qualityPreset);
    out.write("bitratePreset", bitratePreset);
    out.write("frameRatePreset", frameRatePreset);
    out.write("videoPerformancePreset", videoPerformancePreset);
    out.write("reducesMinorUpdates", reducesMinorUpdates);
    out.write("preventsSystemSleep", preventsSystemSleep);
    out.write("encryptionMode", encryptionMode);
    out.write("allowsDisplayHidden", allowsDisplayHidden);
    out.write("quicTransportIsEnabled", quicTransportIsEnabled);
    out.write("allowsPeerToPeerTransport", allowsPeerToPeerTransport);
    out.write("peerToPeerOnly", peerToPeerOnly);
    out.write("shouldListen", shouldListen);
}

// allowsPeerToPeerTransport is the only member that may be absent, and value_or(false) turns an
// empty optional into false. No validation runs here, so a provision that reads cleanly can still
// fail validate.
LockedHostProvision LockedHostProvision::fromJson(const olvista::JsonObjectReader& in) {
    // The credential count is judged by validation (a clear invalidProvision); the whole document
    // is already bounded by the service's message limit.
    return LockedHostProvision{
        .version = in.required<std::int64_t>("version"),
        .hostName = in.required<std::string>("hostName"),
        .hostIdentifier = in.required<std::string>("hostIdentifier"),
        .hostIdentityKey = in.required<HostIdentityKeyMaterial>("hostIdentityKey"),
        .credentials = in.required<std::vector<olvista::PairingCredential>>("credentials"),
        .qualityPreset = in.required<QualityPreset>("qualityPreset"),
        .bitratePreset = in.required<BitratePreset>("bitratePreset"),
        .frameRatePreset = in.required<FrameRatePreset>("frameRatePreset"),
        .videoPerformancePreset = in.required<VideoPerformancePreset>("videoPerformancePreset"),
        .reducesMinorUpdates = in.required<bool>("reducesMinorUpdates"),
        .preventsSystemSleep = in.required<bool>("preventsSystemSleep"),
        .encryptionMode = in.required<olvista::EncryptionMode>("encryptionMode"),
        .allowsDisplayHidden = in.required<bool>("allowsDisplayHidden"),
        .quicTransportIsEnabled = in.required<bool>("quicTransportIsEnabled"),
        .allowsPeerToPeerTransport = in.optional<bool>("allowsPeerToPeerTransport").value_or(false),
        .peerToPeerOnly = in.required<bool>("peerToPeerOnly"),
        .shouldListen = in.required<bool>("shouldListen"),
    };
}

}  // namespace kestrand
