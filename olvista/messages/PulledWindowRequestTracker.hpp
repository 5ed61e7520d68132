#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "olvista/messages/PulledWindowCatalogPayloads.hpp"
#include "olvista/messages/PulledWindowInputPayloads.hpp"
#include "olvista/messages/PulledWindowPayloads.hpp"

namespace olvista {

// The client's bookkeeping of pulled-window traffic: which requests and inputs await their result
// under the current session-state generation, and which a newer generation superseded before the
// host answered. At most 128 are tracked at once. Every operation that throws leaves the tracker
// exactly as it was.
class PulledWindowRequestTracker {
public:
    static constexpr std::size_t capacity = 128;

    std::optional<std::uint64_t> generation() const noexcept { return generation_; }
    std::size_t pendingRequestCount() const noexcept { return pending_.size() + superseded_.size(); }
    bool hasPendingInputRequest() const noexcept { return pendingInputRequestCount() > 0; }
    std::size_t pendingInputRequestCount() const noexcept;
    bool isPendingInput(const std::string& requestIdentifier) const;

    // `invalidGeneration` for a reserved generation, `staleGeneration` for any but the current one.
    void validateGeneration(std::uint64_t generation) const;

    // Adopts a newer generation, superseding every pending request; an equal one changes nothing.
    void accept(const control_message::PulledWindowSessionState& state);
    void registerRequest(const control_message::PulledWindowRequest& request);
    void registerInput(const control_message::PulledWindowInput& input);
    // The one page a pending catalog request accepts; its windows must follow the request's
    // starting window.
    void accept(const control_message::PulledWindowCatalog& catalog);
    // A thumbnail must show a window of its request's accepted page within the requested size.
    void validate(const control_message::PulledWindowThumbnail& thumbnail) const;
    // Ends a pending request, or a superseded one that the host cancelled or found stale.
    void complete(const control_message::PulledWindowResult& result);

private:
    struct CatalogRequest {
        std::int64_t maximumThumbnailDimension = 0;
        std::optional<std::uint32_t> afterWindowIdentifier;
        // The windows of the accepted page; absent until it arrives.
        std::optional<std::set<std::uint32_t>> windowIdentifiers;
    };
    struct Operation {};
    struct Input {};
    using PendingRequest = std::variant<CatalogRequest, Operation, Input>;

    void insert(const std::string& requestIdentifier, PendingRequest entry);

    std::optional<std::uint64_t> generation_;
    std::map<std::string, PendingRequest, std::less<>> pending_;
    std::map<std::string, std::uint64_t, std::less<>> superseded_;
};

}  // namespace olvista
