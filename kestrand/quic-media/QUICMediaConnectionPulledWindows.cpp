#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "olvista/core/ProtocolFeature.hpp"
#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/quic-media/QUICDatagramError.hpp"
#include "olvista/quic-session/QUICControlError.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as in QUICMediaConnection.cpp

// Pulled-window surfaces: made on first use once their handlers are installed, at most 64, each with
// its own barriers and video lane; the bodies that name one are handed to it here.

namespace kestrand {

using olvista::QUICMediaSurface;
using olvista::QUICStreamOpener;

void QUICMediaConnection::requirePulledWindows() const {
    if (!selectsPulledWindows(configuration_.selectedFeatures) || !configuration_.usesVideoDatagrams) {
        throw olvista::QUICControlError::featureNotNegotiated(olvista::ProtocolFeature::pulledWindows);
    }
}

// The surface a host-bound body names; none for a late body of a surface that is gone.
asio::awaitable<std::shared_ptr<PulledWindowMediaSurface>> QUICMediaConnection::pulledWindowForBody(
    std::uint32_t surfaceIdentifier, std::uint64_t epoch) {
    co_await ensureStarted();
    requirePulledWindows();
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    if (configuration_.surfaceEpochRegistry->containsRetiredEpoch(surfaceIdentifier, epoch)) {
        co_return nullptr;
    }
    auto found = pulledWindowSurfaces_.find(surfaceIdentifier);
    if (found == pulledWindowSurfaces_.end()) {
        throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::wrongSurface);
    }
    co_return found->second;
}

void QUICMediaConnection::installPulledWindowHandlers(PulledWindowMediaHandlers handlers) {
    pulledWindowHandlers_ = std::move(handlers);
}

std::shared_ptr<PulledWindowMediaSurface> QUICMediaConnection::pulledWindowSurface(
    std::uint32_t surfaceIdentifier) {
    ensureCanSendNow();
    requireHandlers();
    requirePulledWindows();
    if (surfaceIdentifier == QUICMediaSurface::display) {
        throw olvista::QUICDatagramError(olvista::QUICDatagramError::Code::invalidSurface);
    }
    if (auto found = pulledWindowSurfaces_.find(surfaceIdentifier); found != pulledWindowSurfaces_.end()) {
        return found->second;
    }
    // The cap holds in both roles: each surface holds a lease, a datagram lane and, on the host, a
    // registration that widens the admission gate's waiting room.
    if (pulledWindowSurfaces_.size() >=
        static_cast<std::size_t>(olvista::ProtocolLimits::maximumPulledWindowSurfaceCount)) {
        fail(Code::invalidConfiguration);
    }
    if (!pulledWindowHandlers_ || !configuration_.datagramTransport) {
        fail(Code::handlersNotInstalled);
    }
    auto surface = PulledWindowMediaSurface::make(
        executor_, PulledWindowMediaSurface::Configuration{
                       .surfaceIdentifier = surfaceIdentifier,
                       .generation = configuration_.generation,
                       .localRole = configuration_.localRole,
                       .surfaceEpochRegistry = configuration_.surfaceEpochRegistry,
                       .transport = *configuration_.datagramTransport,
                       .clock = configuration_.clock,
                       .datagramLimits = configuration_.pulledWindowDatagramLimits,
                       .isCurrent = configuration_.isCurrent,
                       .sendControl = configuration_.sendControl,
                       .handlers = *pulledWindowHandlers_,
                       .selectedFeatures = configuration_.selectedFeatures,
                   });
    pulledWindowSurfaces_.emplace(surfaceIdentifier, surface);
    return surface;
}

}  // namespace kestrand
