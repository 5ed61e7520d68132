/*
 * Tracks, per session, each surface's latest configuration epoch and the lease that owns it, all
 * under one mutex. A barrier calls `acquireLease` to take a surface over, then `reserveNextEpoch`
 * or `adoptEpoch` to open an epoch, and `releaseLease` when it is done. Leases forward their
 * checks back to the registry, and a lease whose owner identifier no longer matches the entry is
 * refused by every lease operation. A surface's epoch only grows, so once its owner is inactive,
 * every past epoch counts as retired.
 */
#include "olvista/quic-media/QUICVideoSurfaceEpochRegistry.hpp"

#include "olvista/quic-media/QUICVideoConfigurationBarrierError.hpp"
#include "platform/crypto/SecureRandom.hpp"

namespace olvista {

namespace {
using Code = QUICVideoConfigurationBarrierError::Code;
constexpr std::uint64_t lastUsableEpoch = 0xFFFF'FFFF'FFFF'FFFEull;
}  // namespace

// Lease queries do no work of their own; they forward to the registry, which takes the mutex.
const UUID& QUICVideoSurfaceLease::sessionIdentifier() const noexcept {
    return registry_->sessionIdentifier();
}
std::uint64_t QUICVideoSurfaceLease::generation() const noexcept {
    return registry_->generation();
}
bool QUICVideoSurfaceLease::isCurrent() const {
    return registry_->isLeaseCurrent(*this);
}
bool QUICVideoSurfaceLease::accepts(std::uint64_t configurationEpoch) const {
    return registry_->leaseAccepts(*this, configurationEpoch);
}

QUICVideoSurfaceEpochRegistry::QUICVideoSurfaceEpochRegistry(const UUID& sessionIdentifier,
                                                             std::uint64_t generation,
                                                             platform::RandomSource& random)
    : sessionIdentifier_(sessionIdentifier), generation_(generation), random_(random) {}

std::shared_ptr<QUICVideoSurfaceEpochRegistry> QUICVideoSurfaceEpochRegistry::make(
    const UUID& sessionIdentifier, std::uint64_t generation, platform::RandomSource& random) {
    if (sessionIdentifier == UUID{} || generation == 0) {
        throw QUICVideoConfigurationBarrierError(Code::invalidGeneration);
    }
    // The constructor is private, so every registry lives in a `shared_ptr`; `acquireLease` relies
    // on this when it calls `shared_from_this`.
    return std::shared_ptr<QUICVideoSurfaceEpochRegistry>(
        new QUICVideoSurfaceEpochRegistry(sessionIdentifier, generation, random));
}

std::shared_ptr<QUICVideoSurfaceEpochRegistry> QUICVideoSurfaceEpochRegistry::make(
    const UUID& sessionIdentifier, std::uint64_t generation) {
    return make(sessionIdentifier, generation, platform::SecureRandom::shared());
}

// Callers must already hold `mutex_`, because this takes no lock itself. It returns null for an
// unknown surface, for a different owner, or for an owner that was reset by release.
QUICVideoSurfaceEpochRegistry::Surface* QUICVideoSurfaceEpochRegistry::ownedEntry(
    const QUICVideoSurfaceLease& lease) {
    const auto found = surfaces_.find(lease.surfaceIdentifier());
    if (found == surfaces_.end() || found->second.ownerIdentifier != lease.ownerIdentifier()) {
        return nullptr;
    }
    return &found->second;
}

const QUICVideoSurfaceEpochRegistry::Surface* QUICVideoSurfaceEpochRegistry::ownedEntry(
    const QUICVideoSurfaceLease& lease) const {
    const auto found = surfaces_.find(lease.surfaceIdentifier());
    if (found == surfaces_.end() || found->second.ownerIdentifier != lease.ownerIdentifier()) {
        return nullptr;
    }
    return &found->second;
}

QUICVideoSurfaceLease QUICVideoSurfaceEpochRegistry::acquireLease(std::uint32_t surfaceIdentifier) {
    UUID owner;
    // The random fill runs before the lock is taken, so slow randomness never holds up other
    // surfaces.
    random_.fill(owner.bytes);
    // Version 4, variant 1, like any random UUID.
    owner.bytes[6] = static_cast<std::uint8_t>((owner.bytes[6] & 0x0F) | 0x40);
    owner.bytes[8] = static_cast<std::uint8_t>((owner.bytes[8] & 0x3F) | 0x80);
    {
        const std::lock_guard lock(mutex_);
        // A new surface starts at epoch 0; an existing one keeps its epoch, so numbering continues
        // across owners. The previous lease stops matching because the owner is replaced.
        auto& entry = surfaces_[surfaceIdentifier];
        entry.ownerIdentifier = owner;
        entry.isActive = false;
    }
    // The lease holds the registry alive through a shared pointer.
    return QUICVideoSurfaceLease(surfaceIdentifier, shared_from_this(), owner);
}

std::uint64_t QUICVideoSurfaceEpochRegistry::reserveNextEpoch(const QUICVideoSurfaceLease& lease) {
    const std::lock_guard lock(mutex_);
    auto* entry = ownedEntry(lease);
    if (entry == nullptr) {
        throw QUICVideoConfigurationBarrierError(Code::staleGeneration);
    }
    // Epoch 2^64-1 is never handed out. From epoch 5 this returns 6, while an entry already at
    // 2^64-2 throws `epochExhausted`.
    if (entry->epoch >= lastUsableEpoch) {
        throw QUICVideoConfigurationBarrierError(Code::epochExhausted);
    }
    entry->epoch += 1;
    entry->isActive = true;
    return entry->epoch;
}

void QUICVideoSurfaceEpochRegistry::adoptEpoch(std::uint64_t epoch, const QUICVideoSurfaceLease& lease) {
    const std::lock_guard lock(mutex_);
    auto* entry = ownedEntry(lease);
    if (entry == nullptr) {
        throw QUICVideoConfigurationBarrierError(Code::staleGeneration);
    }
    // The adopted epoch must be strictly newer and still usable. At epoch 6, adopting 6 throws,
    // while adopting 9 succeeds and skips 7 and 8 for good.
    if (epoch > lastUsableEpoch || epoch <= entry->epoch) {
        throw QUICVideoConfigurationBarrierError(Code::unexpectedEpoch);
    }
    entry->epoch = epoch;
    entry->isActive = true;
}

void QUICVideoSurfaceEpochRegistry::releaseLease(const QUICVideoSurfaceLease& lease, bool releasingOwner) {
    const std::lock_guard lock(mutex_);
    auto* entry = ownedEntry(lease);
    if (entry == nullptr) {
        // A stale lease releases nothing, so it cannot deactivate the surface's newer owner.
        return;
    }
    entry->isActive = false;
    // Without `releasingOwner`, the lease stays current but accepts no epoch until a new one is
    // reserved or adopted; with it, no lease matches the entry again.
    if (releasingOwner) {
        entry->ownerIdentifier.reset();
    }
}

bool QUICVideoSurfaceEpochRegistry::isLeaseCurrent(const QUICVideoSurfaceLease& lease) const {
    const std::lock_guard lock(mutex_);
    return ownedEntry(lease) != nullptr;
}

bool QUICVideoSurfaceEpochRegistry::leaseAccepts(const QUICVideoSurfaceLease& lease,
                                                 std::uint64_t configurationEpoch) const {
    const std::lock_guard lock(mutex_);
    const auto* entry = ownedEntry(lease);
    return entry != nullptr && entry->isActive && entry->epoch == configurationEpoch;
}

bool QUICVideoSurfaceEpochRegistry::containsRetiredEpoch(std::uint32_t surfaceIdentifier,
                                                         std::uint64_t configurationEpoch) const {
    const std::lock_guard lock(mutex_);
    const auto found = surfaces_.find(surfaceIdentifier);
    // Epoch 0 is never retired. While the surface is inactive, including just after
    // `acquireLease`, every epoch up to the latest counts as retired.
    return found != surfaces_.end() && configurationEpoch != 0 && configurationEpoch <= found->second.epoch &&
           !found->second.isActive;
}

}  // namespace olvista
