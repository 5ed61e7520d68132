#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/messages/DragAndDropPayloads.hpp"
#include "olvista/quic-session/QUICReliableChannelRegistry.hpp"
#include "olvista/quic-session/QUICReliableStreamDecoder.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "olvista/quic-session/QUICTransferOffer.hpp"
#include "olvista/quic-session/QUICTransferRequest.hpp"

namespace olvista {

// One end's ledger of the transfer operations of one session generation: who may ask for what, who
// holds the data and therefore offers it and opens the stream, that the offer answers the request,
// that a stream is opened only once the receiving side authorised it in the transfer registry, that
// exactly the offered bytes flow, and how many operations may be pending, streaming or remembered.
//
// Throws `QUICTransferAuthorizationError`; the errors of request, offer and drag item validation
// and of the registry and decoder pass through. Every check runs before anything is recorded, so a
// refused call leaves the ledger as it was; only a failing end of `finishReceiving` (which cancels
// the operation) and a failing `close` (which may have revoked some operations) change state.
class QUICTransferAuthorizationState {
public:
    static constexpr std::int64_t maximumChunkByteCount = 65'536;

    // Throws `invalidConfiguration` for the zero session or generation 0, then the
    // `ProtocolNegotiationError` of a malformed feature selection.
    QUICTransferAuthorizationState(const UUID& sessionIdentifier, std::uint64_t generation,
                                   QUICStreamOpener localRole,
                                   const std::vector<std::string>& selectedFeatures);

    // The requester's side: registers the request and returns it for sending.
    QUICTransferRequest makeRequest(const UUID& operationIdentifier, QUICTransferRequest::Content request,
                                    const std::optional<control_message::DragItem>& expectedDragItem,
                                    const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    void receiveRequest(const QUICTransferRequest& request, QUICStreamOpener sender,
                        const std::optional<control_message::DragItem>& expectedDragItem,
                        const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    // The data holder's side: registers the offer and returns it for sending.
    QUICTransferOffer makeOffer(const UUID& operationIdentifier, QUICTransferOffer::Content content,
                                std::uint64_t totalByteCount, const QUICReliableChannelRegistry& registry,
                                std::uint64_t generation);
    void receiveOffer(const QUICTransferOffer& offer, QUICStreamOpener sender,
                      const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    // The receiving side authorises the stream in its registry; returns the identifier to send as
    // the transfer authorization.
    UUID acceptOffer(const UUID& operationIdentifier, QUICReliableChannelRegistry& registry,
                     std::uint64_t generation);
    void receiveAcceptance(const UUID& operationIdentifier, QUICStreamOpener sender,
                           const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    QUICTransferOffer beginSending(const UUID& operationIdentifier,
                                   const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    // For the header of an incoming transfer stream, already bound in the registry.
    QUICTransferOffer beginReceiving(const QUICStreamHeader& header,
                                     const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    // Before sending or after decoding each chunk of 1 to 65,536 bytes.
    void recordBytes(const UUID& operationIdentifier, std::int64_t byteCount,
                     const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    // Whether the holder may end the stream now; changes nothing.
    QUICTransferOffer validateFinishTransfer(const UUID& operationIdentifier,
                                             const QUICReliableChannelRegistry& registry,
                                             std::uint64_t generation) const;
    QUICTransferOffer finishTransfer(const UUID& operationIdentifier,
                                     const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    // The receiving stream ended; on a failure past the sender check the operation and the decoder
    // are cancelled before the error is thrown.
    QUICTransferOffer finishReceiving(const UUID& operationIdentifier, QUICReliableStreamDecoder& decoder,
                                      QUICReliableChannelRegistry& registry, std::uint64_t generation);
    // A finished or cancelled operation is left alone.
    void cancel(const UUID& operationIdentifier, QUICReliableChannelRegistry& registry,
                std::uint64_t generation);
    // Revokes what this end authorised and forgets everything; may be repeated.
    void close(QUICReliableChannelRegistry& registry, std::uint64_t generation);

    std::uint64_t generation() const noexcept { return generation_; }
    QUICStreamOpener localRole() const noexcept { return localRole_; }
    bool isClosed() const noexcept { return isClosed_; }
    std::int64_t pendingOperationCount() const noexcept { return pendingOperationCount_; }
    std::int64_t activeTransferCount() const noexcept { return activeTransferCount_; }
    std::int64_t operationHistoryCount() const noexcept {
        return static_cast<std::int64_t>(operations_.size());
    }

private:
    enum class Phase : std::uint8_t { requested, offered, authorized, streaming };

    struct Operation {
        QUICTransferRequest request;
        QUICStreamOpener opener;
        std::optional<control_message::DragItem> expectedDragItem;
        Phase phase = Phase::requested;
        std::optional<QUICTransferOffer> offer;
        bool registryAuthorized = false;
        std::optional<QUICStreamHeader> receivingHeader;
        std::uint64_t transferredByteCount = 0;
    };
    struct Finished {};
    struct Cancelled {};
    using Entry = std::variant<Operation, Finished, Cancelled>;

    void validateContext(const QUICReliableChannelRegistry& registry, std::uint64_t generation) const;
    const Operation& pendingOperation(const UUID& operationIdentifier) const;
    Operation& pendingOperation(const UUID& operationIdentifier);
    // The operation in `phase` with its offer; `unexpectedState` otherwise.
    const Operation& operationWithOffer(const UUID& operationIdentifier, Phase phase) const;
    void registerRequest(const QUICTransferRequest& request, QUICStreamOpener requester,
                         const std::optional<control_message::DragItem>& expectedDragItem,
                         const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    void registerOffer(const QUICTransferOffer& offer, QUICStreamOpener sender,
                       const QUICReliableChannelRegistry& registry, std::uint64_t generation);
    void checkHolderMayFinish(const Operation& operation) const;
    void markFinished(const UUID& operationIdentifier);
    void markCancelled(const UUID& operationIdentifier);
    bool hasFeature(const char* feature) const { return features_.contains(feature); }

    UUID sessionIdentifier_;
    std::uint64_t generation_;
    QUICStreamOpener localRole_;
    bool isClosed_ = false;
    std::int64_t pendingOperationCount_ = 0;
    std::int64_t activeTransferCount_ = 0;
    std::set<std::string, std::less<>> features_;
    std::unordered_map<UUID, Entry> operations_;
    std::unordered_set<UUID> registryOperations_;
};

}  // namespace olvista
