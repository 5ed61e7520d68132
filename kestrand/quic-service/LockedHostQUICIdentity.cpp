/*
 * Keeps the host's QUIC signing key and its binding record in a keychain, builds transport
 * material from them and caches it. loadOrCreate answers from the cache while the certificate is
 * valid and outside the renewal window. Otherwise it opens the keychain, reads the record, loads
 * the key named by its tag, checks the certificate against the recorded key hash, renews the
 * certificate if due and sweeps out keys with other tags. create makes a new key and record,
 * rotate does so with the next generation, and reset wipes both. Each public entry point holds
 * mutex_ for its whole run.
 */
#include "kestrand/quic-service/LockedHostQUICIdentity.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kestrand/quic-service/QUICCertificate.hpp"
#include "olvista/core/UUID.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/keychain/KeychainFileStore.hpp"

namespace kestrand {
namespace {

using Code = HostQUICIdentityError::Code;

// Any status other than success becomes an unexpectedStatus error carrying the raw code; callers
// that accept itemNotFound test for it before calling this.
void requireSuccess(std::int32_t status) {
    if (status != platform::Keychain::success)
        throw HostQUICIdentityError(Code::unexpectedStatus, status);
}

// The label, a full stop and a fresh random (version 4) UUID in lower case: 80 bytes.
std::vector<std::uint8_t> freshTag() {
    // Sets the same version-4 bits as a random UUID, so each new key gets its own tag under the
    // label.
    std::array<std::uint8_t, olvista::UUID::byteCount> bytes{};
    platform::SecureRandom::fillBytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string uuid = olvista::UUID::fromBytes(bytes).toString();
    // Lower-cases only the ASCII letters A to Z by adding 32, so the tag text does not depend on
    // the case that toString produces.
    std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    const std::string text = std::string(LockedHostQUICIdentity::keyLabel) + "." + uuid;
    return {text.begin(), text.end()};
}

}  // namespace

LockedHostQUICIdentity::LockedHostQUICIdentity(std::shared_ptr<platform::Keychain> keychain)
    : keychain_(std::move(keychain)) {}

LockedHostQUICIdentity& LockedHostQUICIdentity::shared() {
    // Created on the first call and never destroyed, so the instance stays usable during static
    // destruction.
    static LockedHostQUICIdentity* instance = new LockedHostQUICIdentity(
        std::make_shared<platform::KeychainFileStore>(platform::KeychainFileStore::defaultRoot()));
    return *instance;
}

std::optional<HostQUICIdentity::Material> LockedHostQUICIdentity::cachedMaterial() const {
    std::lock_guard lock(mutex_);
    return cached_;
}

void LockedHostQUICIdentity::openKeychain() {
    requireSuccess(keychain_->open());
}

std::optional<LockedHostQUICIdentityRecord> LockedHostQUICIdentity::readRecord() {
    std::vector<std::uint8_t> data;
    // A missing binding is the normal first-use case and yields nullopt. Any other failure throws.
    // A present record is size-checked, parsed and validated by decodeStored.
    const auto status = keychain_->copyBinding(bindingService, bindingAccount, data);
    if (status == platform::Keychain::itemNotFound)
        return std::nullopt;
    requireSuccess(status);
    return LockedHostQUICIdentityRecord::decodeStored(data);
}

platform::P256SigningKey LockedHostQUICIdentity::privateKey(const std::vector<std::uint8_t>& tag) {
    std::vector<platform::Keychain::KeyItem> keys;
    // Exactly one key must carry the tag: finding none throws missingPrivateKey, and finding two
    // or more throws ambiguousPrivateKey instead of picking one.
    const auto status = keychain_->copyKeys(keyLabel, tag, keys);
    if (status == platform::Keychain::itemNotFound)
        throw HostQUICIdentityError(Code::missingPrivateKey);
    requireSuccess(status);
    if (keys.size() != 1)
        throw HostQUICIdentityError(Code::ambiguousPrivateKey);
    return HostQUICIdentity::loadPrivateKey(keys.front().privateKeyDer.view());
}

bool LockedHostQUICIdentity::anyIdentityKey() {
    std::vector<platform::Keychain::KeyItem> keys;
    // A null tag lists every key under the label. Any key found without a binding record makes
    // loadOrCreate refuse to create a fresh identity.
    const auto status = keychain_->copyKeys(keyLabel, std::nullopt, keys);
    if (status == platform::Keychain::itemNotFound)
        return false;
    requireSuccess(status);
    return true;
}

void LockedHostQUICIdentity::writeRecord(const LockedHostQUICIdentityRecord& record, bool exists) {
    // check runs before encoding, so an invalid record is never written. exists chooses between
    // update and add, and only add supplies the access description.
    record.check();
    const auto json = record.encodeJSON();
    requireSuccess(exists ? keychain_->updateBinding(bindingService, bindingAccount, json)
                          : keychain_->addBinding(bindingService, bindingAccount, json, accessDescription));
}

void LockedHostQUICIdentity::deleteRetiredKeys(const std::vector<std::uint8_t>& currentTag) {
    // Never throws: a retired key left behind is harmless, and nothing about it is logged.
    std::vector<platform::Keychain::KeyItem> keys;
    // If the listing fails the sweep is skipped, and the result of each individual delete is
    // discarded.
    if (keychain_->copyKeys(keyLabel, std::nullopt, keys) != platform::Keychain::success)
        return;
    for (const auto& key : keys) {
        if (key.tag != currentTag)
            (void)keychain_->deleteKeys(keyLabel, key.tag);
    }
}

HostQUICIdentity::Material LockedHostQUICIdentity::create(
    std::uint64_t generation, const std::optional<LockedHostQUICIdentityRecord>& previous, double now) {
    // The key is stored before any record names its tag. If anything after that fails, the catch
    // below removes it again.
    const auto tag = freshTag();
    auto key = platform::P256SigningKey::generate();
    {
        // The exported PKCS#8 bytes exist only inside this block.
        const auto pkcs8 = key.pkcs8Der();
        requireSuccess(keychain_->addKey(keyLabel, tag, pkcs8.view(), accessDescription));
    }
    try {
        auto certificate = HostQUICIdentity::makeCertificate(key, now);
        const auto inspection = HostQUICIdentity::inspectCertificate(certificate, key);
        LockedHostQUICIdentityRecord record;
        record.version = 1;
        record.privateKeyTag = tag;
        record.certificate = certificate;
        record.publicKeySHA256.assign(inspection.publicKeySHA256.begin(), inspection.publicKeySHA256.end());
        record.generation = generation;
        auto material = HostQUICIdentity::makeMaterial(key, certificate, now, generation);
        // The record is written after the material is built, and the cache is updated only after
        // the write succeeds, so a failed write leaves the cache as it was.
        writeRecord(record, previous.has_value());
        cached_ = material;
        cachedNotValidBefore_ = inspection.notValidBefore;
        // Old keys are swept last, once the new binding is stored.
        deleteRetiredKeys(tag);
        return material;
    } catch (...) {
        // No orphaned key: the new key goes with the identity that failed to form.
        (void)keychain_->deleteKeys(keyLabel, tag);
        throw;
    }
}

HostQUICIdentity::Material LockedHostQUICIdentity::loadOrCreate(double now) {
    std::lock_guard lock(mutex_);
    return loadOrCreateLocked(now);
}

HostQUICIdentity::Material LockedHostQUICIdentity::loadOrCreateLocked(double now) {
    // A time that is not finite, or is negative, is refused.
    if (!std::isfinite(now) || now < 0)
        throw HostQUICIdentityError(Code::certificateNotYetValid);
    // The cache answers only when three things hold: a known not-before time, now at or after it,
    // and more than the renewal window of validity left. For example, with expiresAt 1000 and a
    // window of 100, now 899 uses the cache and now 900 reloads.
    if (cached_ && cachedNotValidBefore_ && now >= static_cast<double>(*cachedNotValidBefore_) &&
        static_cast<double>(cached_->expiresAt) - now >
            static_cast<double>(HostQUICIdentity::renewalWindowSeconds)) {
        return *cached_;
    }
    openKeychain();
    const auto record = readRecord();
    if (!record) {
        // Keys without a binding record leave the store inconsistent, so creating a new identity
        // over them is refused.
        if (anyIdentityKey())
            throw HostQUICIdentityError(Code::invalidTransportBinding);
        // The first generation is the current whole second, or 1 when that is below 1 or does not
        // fit below 2^63. For example, now 1700000000.9 gives generation 1700000000.
        const double seconds = std::trunc(now);
        const std::uint64_t generation =
            seconds >= 1 && seconds < 9'223'372'036'854'775'808.0 ? static_cast<std::uint64_t>(seconds) : 1;
        return create(generation, std::nullopt, now);
    }
    const auto key = privateKey(record->privateKeyTag);
    auto inspection = HostQUICIdentity::inspectCertificate(record->certificate, key);
    // The certificate's public key hash must equal the one the record stored; a mismatch means the
    // record and the key disagree.
    if (!std::equal(inspection.publicKeySHA256.begin(), inspection.publicKeySHA256.end(),
                    record->publicKeySHA256.begin(), record->publicKeySHA256.end())) {
        throw HostQUICIdentityError(Code::invalidTransportBinding);
    }
    auto certificate = record->certificate;
    // Renewal keeps the key, tag and generation and replaces only the certificate, updating the
    // existing binding.
    if (HostQUICIdentity::renewalIsDue(inspection, now)) {
        auto renewed = *record;
        renewed.certificate = HostQUICIdentity::makeCertificate(key, now);
        writeRecord(renewed, true);
        certificate = std::move(renewed.certificate);
    }
    auto material = HostQUICIdentity::makeMaterial(key, certificate, now, record->generation);
    cached_ = material;
    // notValidBefore is read from the certificate actually in use, renewed or not, so the cache
    // test above checks the right start time.
    cachedNotValidBefore_ = HostQUICIdentity::inspectCertificate(certificate, key).notValidBefore;
    deleteRetiredKeys(record->privateKeyTag);
    return material;
}

HostQUICIdentity::Material LockedHostQUICIdentity::rotate(double now) {
    std::lock_guard lock(mutex_);
    openKeychain();
    const auto record = readRecord();
    // With no record, rotation is the same as first creation.
    if (!record)
        return loadOrCreateLocked(now);
    (void)privateKey(record->privateKeyTag);
    record->check();
    // UINT64_MAX has no successor, so rotation at that generation is refused.
    if (record->generation == UINT64_MAX)
        throw HostQUICIdentityError(Code::invalidTransportBinding);
    // previous is present, so create updates the existing binding rather than adding one, then
    // deletes the old key.
    return create(record->generation + 1, record, now);
}

void LockedHostQUICIdentity::reset() {
    std::lock_guard lock(mutex_);
    // The cache is dropped before any keychain call, so even a reset that fails makes the next
    // loadOrCreate read the store again.
    cached_.reset();
    cachedNotValidBefore_.reset();
    openKeychain();
    const auto keys = keychain_->deleteKeys(keyLabel, std::nullopt);
    const auto binding = keychain_->deleteBinding(bindingService, bindingAccount);
    // Both deletions run before either status is checked. itemNotFound counts as success, so
    // resetting an empty store does not throw.
    for (const auto status : {keys, binding}) {
        if (status != platform::Keychain::success && status != platform::Keychain::itemNotFound) {
            throw HostQUICIdentityError(Code::unexpectedStatus, status);
        }
    }
}

}  // namespace kestrand
