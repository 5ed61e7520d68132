#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "olvista/core/UUID.hpp"
#include "platform/crypto/RandomSource.hpp"

namespace olvista {

class QUICVideoSurfaceEpochRegistry;

// A barrier's claim on one pulled-window surface. A later lease for the same surface takes the
// claim over; the old lease then answers false everywhere.
class QUICVideoSurfaceLease {
public:
    QUICVideoSurfaceLease(std::uint32_t surfaceIdentifier,
                          std::shared_ptr<QUICVideoSurfaceEpochRegistry> registry,
                          const UUID& ownerIdentifier)
        : surfaceIdentifier_(surfaceIdentifier),
          registry_(std::move(registry)),
          ownerIdentifier_(ownerIdentifier) {}

    std::uint32_t surfaceIdentifier() const noexcept { return surfaceIdentifier_; }
    const UUID& sessionIdentifier() const noexcept;
    std::uint64_t generation() const noexcept;
    const UUID& ownerIdentifier() const noexcept { return ownerIdentifier_; }
    const std::shared_ptr<QUICVideoSurfaceEpochRegistry>& registry() const noexcept { return registry_; }
    bool isCurrent() const;
    bool accepts(std::uint64_t configurationEpoch) const;

private:
    std::uint32_t surfaceIdentifier_;
    std::shared_ptr<QUICVideoSurfaceEpochRegistry> registry_;
    UUID ownerIdentifier_;
};

// Per session: the latest configuration epoch of every pulled-window surface, which barrier owns
// the surface, and whether that owner is active. Epochs of a surface continue across its barriers
// and are never reused, so a late message of an old epoch is never taken for a current one.
// Shared by reference between the surfaces; every operation runs under one mutex.
class QUICVideoSurfaceEpochRegistry final
    : public std::enable_shared_from_this<QUICVideoSurfaceEpochRegistry> {
public:
    // Throws `QUICVideoConfigurationBarrierError::Code::invalidGeneration` for the all-zero session
    // or generation 0. `random` must outlive the registry.
    static std::shared_ptr<QUICVideoSurfaceEpochRegistry> make(const UUID& sessionIdentifier,
                                                               std::uint64_t generation,
                                                               platform::RandomSource& random);
    static std::shared_ptr<QUICVideoSurfaceEpochRegistry> make(const UUID& sessionIdentifier,
                                                               std::uint64_t generation);

    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint64_t generation() const noexcept { return generation_; }

    // True when the surface's owner cancelled or failed and `configurationEpoch` was one of its.
    bool containsRetiredEpoch(std::uint32_t surfaceIdentifier, std::uint64_t configurationEpoch) const;

    // For the barriers and leases of surfaces.
    QUICVideoSurfaceLease acquireLease(std::uint32_t surfaceIdentifier);
    std::uint64_t reserveNextEpoch(const QUICVideoSurfaceLease& lease);
    void adoptEpoch(std::uint64_t epoch, const QUICVideoSurfaceLease& lease);
    void releaseLease(const QUICVideoSurfaceLease& lease, bool releasingOwner);
    bool isLeaseCurrent(const QUICVideoSurfaceLease& lease) const;
    bool leaseAccepts(const QUICVideoSurfaceLease& lease, std::uint64_t configurationEpoch) const;

private:
    struct Surface {
        std::uint64_t epoch = 0;
        std::optional<UUID> ownerIdentifier;
        bool isActive = false;
    };

    QUICVideoSurfaceEpochRegistry(const UUID& sessionIdentifier, std::uint64_t generation,
                                  platform::RandomSource& random);
    Surface* ownedEntry(const QUICVideoSurfaceLease& lease);
    const Surface* ownedEntry(const QUICVideoSurfaceLease& lease) const;

    UUID sessionIdentifier_;
    std::uint64_t generation_;
    platform::RandomSource& random_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Surface> surfaces_;
};

}  // namespace olvista
