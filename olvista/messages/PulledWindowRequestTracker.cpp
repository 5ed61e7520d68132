/*
 * Implements the client tracker. accept(session state) sets or advances the generation, and
 * registerRequest and registerInput add entries under it. accept(catalog) and validate(thumbnail)
 * check the host's answers against a pending catalog request, and complete removes an entry. A
 * newer generation moves every pending entry into superseded_, tagged with the generation it was
 * registered under. Superseded entries keep counting against capacity and keep their identifiers
 * reserved until a result ending them arrives.
 */
#include "olvista/messages/PulledWindowRequestTracker.hpp"

#include <algorithm>
#include <utility>

#include "olvista/messages/PulledWindowProtocolError.hpp"

namespace olvista {
namespace {

using Code = PulledWindowProtocolError::Code;

[[noreturn]] void fail(Code code) {
    throw PulledWindowProtocolError(code);
}

}  // namespace

std::size_t PulledWindowRequestTracker::pendingInputRequestCount() const noexcept {
    // Counts only Input entries in pending_; superseded inputs are not counted.
    return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), [](const auto& entry) {
        return std::holds_alternative<Input>(entry.second);
    }));
}

bool PulledWindowRequestTracker::isPendingInput(const std::string& requestIdentifier) const {
    const auto entry = pending_.find(requestIdentifier);
    return entry != pending_.end() && std::holds_alternative<Input>(entry->second);
}

void PulledWindowRequestTracker::validateGeneration(std::uint64_t generation) const {
    PulledWindowRules::validateGeneration(generation);
    // Before any session state arrives, every valid generation is stale, so nothing can be
    // registered yet.
    if (!generation_ || *generation_ != generation) {
        fail(Code::staleGeneration);
    }
}

void PulledWindowRequestTracker::accept(const control_message::PulledWindowSessionState& state) {
    state.validate();
    if (!generation_) {
        // Nothing can be pending without a generation, so this clear only resets the map.
        pending_.clear();
        generation_ = state.generation;
        return;
    }
    // For example, with current generation 5: state 4 throws, state 5 returns unchanged, and state
    // 7 moves every pending entry into superseded_ tagged 5.
    if (state.generation < *generation_) {
        fail(Code::staleGeneration);
    }
    if (state.generation == *generation_) {
        return;
    }
    for (const auto& [identifier, entry] : pending_) {
        // Keeps the old generation, which complete later compares with the result's generation.
        superseded_.emplace(identifier, *generation_);
    }
    pending_.clear();
    generation_ = state.generation;
}

void PulledWindowRequestTracker::insert(const std::string& requestIdentifier, PendingRequest entry) {
    // Identifiers are unique across both maps, so a superseded identifier cannot be reused until
    // its result erases it.
    if (pending_.contains(requestIdentifier) || superseded_.contains(requestIdentifier)) {
        fail(Code::duplicateIdentifier);
    }
    // Capacity counts both maps; for example, 100 pending plus 28 superseded equals 128, so the
    // next insert is refused.
    if (pendingRequestCount() >= capacity) {
        fail(Code::requestCapacity);
    }
    pending_.emplace(requestIdentifier, std::move(entry));
}

void PulledWindowRequestTracker::registerRequest(const control_message::PulledWindowRequest& request) {
    request.validate();
    validateGeneration(request.generation);
    using Catalog = control_message::PulledWindowRequest::Action::Catalog;
    // Only a catalog request keeps data, needed later to check its page and thumbnails; other
    // actions just hold a slot.
    if (const auto* catalog = std::get_if<Catalog>(&request.action.value)) {
        insert(request.requestIdentifier,
               CatalogRequest{.maximumThumbnailDimension = catalog->maximumThumbnailDimension,
                              .afterWindowIdentifier = catalog->afterWindowIdentifier,
                              .windowIdentifiers = std::nullopt});
    } else {
        insert(request.requestIdentifier, Operation{});
    }
}

void PulledWindowRequestTracker::registerInput(const control_message::PulledWindowInput& input) {
    input.validate();
    validateGeneration(input.generation);
    insert(input.requestIdentifier, Input{});
}

void PulledWindowRequestTracker::accept(const control_message::PulledWindowCatalog& catalog) {
    catalog.validate();
    validateGeneration(catalog.generation);
    const auto entry = pending_.find(catalog.manifest.requestIdentifier);
    auto* request = entry == pending_.end() ? nullptr : std::get_if<CatalogRequest>(&entry->second);
    // Refuses an identifier that is unknown or names a non-catalog entry, and also a second page
    // for the same request.
    if (request == nullptr || request->windowIdentifiers) {
        fail(Code::correlationMismatch);
    }
    std::set<std::uint32_t> windows;
    for (const auto& window : catalog.manifest.windows) {
        // For example, with afterWindowIdentifier 10, windows 11 and 12 pass but 10 throws;
        // repeated identifiers collapse in the set.
        if (request->afterWindowIdentifier && window.identifier <= *request->afterWindowIdentifier) {
            fail(Code::correlationMismatch);
        }
        windows.insert(window.identifier);
    }
    request->windowIdentifiers = std::move(windows);
}

void PulledWindowRequestTracker::validate(const control_message::PulledWindowThumbnail& thumbnail) const {
    thumbnail.validate();
    validateGeneration(thumbnail.generation);
    const auto& picture = thumbnail.thumbnail;
    const auto entry = pending_.find(picture.requestIdentifier);
    const auto* request = entry == pending_.end() ? nullptr : std::get_if<CatalogRequest>(&entry->second);
    // For example, with a maximum of 256, a 300×200 thumbnail throws, as does one for a window
    // missing from the accepted page.
    if (request == nullptr || !request->windowIdentifiers ||
        !request->windowIdentifiers->contains(picture.windowIdentifier) ||
        picture.pixelWidth > request->maximumThumbnailDimension ||
        picture.pixelHeight > request->maximumThumbnailDimension) {
        fail(Code::correlationMismatch);
    }
}

void PulledWindowRequestTracker::complete(const control_message::PulledWindowResult& result) {
    PulledWindowRules::validateCorrelation(result.requestIdentifier, result.generation);
    // A result under the current generation must match a pending entry.
    if (generation_ && *generation_ == result.generation) {
        const auto entry = pending_.find(result.requestIdentifier);
        if (entry == pending_.end()) {
            fail(Code::correlationMismatch);
        }
        // A catalog request succeeds only after its page came.
        const auto* catalog = std::get_if<CatalogRequest>(&entry->second);
        // A failure result ends a catalog request whether or not its page came.
        if (!result.failureReason && catalog != nullptr && !catalog->windowIdentifiers) {
            fail(Code::correlationMismatch);
        }
        pending_.erase(entry);
        return;
    }
    // Any other generation can only end a superseded entry. For example, an entry superseded at 5
    // is erased by a result of generation 5 with cancelled or staleGeneration; a success, or any
    // other generation, throws staleGeneration.
    const auto entry = superseded_.find(result.requestIdentifier);
    const bool endsSuperseded = entry != superseded_.end() && entry->second == result.generation &&
                                (result.failureReason == PulledWindowFailureReason::cancelled ||
                                 result.failureReason == PulledWindowFailureReason::staleGeneration);
    if (!endsSuperseded) {
        fail(Code::staleGeneration);
    }
    superseded_.erase(entry);
}

}  // namespace olvista
