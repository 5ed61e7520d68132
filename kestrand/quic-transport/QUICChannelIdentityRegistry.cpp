/*
 * Keeps the per-session channel bookkeeping. makeHeader numbers and records outbound streams, and
 * acceptHeader validates and records inbound ones, both after the same cancellation and open-state
 * checks. Both paths go through record, which keeps the (opener, channel) set unique and bounded.
 * close empties that set and latches the closed flag, so later header calls fail in requireOpen.
 */
#include "kestrand/quic-transport/QUICChannelIdentityRegistry.hpp"

#include <limits>

#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-session/QUICReliableStreamError.hpp"
#include "olvista/quic-session/QUICReliableStreamLimits.hpp"

namespace kestrand {

namespace {
using Error = olvista::QUICReliableStreamError;
}

QUICChannelIdentityRegistry::QUICChannelIdentityRegistry(olvista::UUID sessionIdentifier,
                                                         std::uint64_t generation,
                                                         olvista::QUICStreamOpener localRole,
                                                         std::function<bool()> isCurrent)
    : sessionIdentifier_(sessionIdentifier),
      generation_(generation),
      localRole_(localRole),
      isCurrent_(std::move(isCurrent)) {}

// Generation is checked first, so a stale caller gets staleGeneration even after close; an empty
// isCurrent callback counts as not current.
void QUICChannelIdentityRegistry::requireOpen(std::uint64_t generation) const {
    if (generation != generation_) {
        throw Error(Error::Code::staleGeneration);
    }
    if (isClosed_ || !isCurrent_ || !isCurrent_()) {
        throw Error(Error::Code::sessionClosed);
    }
}

asio::awaitable<olvista::QUICStreamHeader> QUICChannelIdentityRegistry::makeHeader(
    olvista::QUICStreamKind kind, const olvista::UUID& operationIdentifier, std::uint64_t generation) {
    co_await throwIfCurrentTaskCancelled();
    requireOpen(generation);
    if (kind == olvista::QUICStreamKind::interactive) {
        throw Error(Error::Code::wrongChannel);
    }
    // The largest value is never handed out, so identifiers run from 1 to max-1 and the increment
    // below cannot wrap.
    if (nextChannelIdentifier_ == std::numeric_limits<std::uint64_t>::max()) {
        throw Error(Error::Code::channelHistoryExhausted);
    }
    olvista::QUICStreamHeader header(kind, localRole_, sessionIdentifier_, nextChannelIdentifier_,
                                     operationIdentifier);
    record(header);
    // Advanced only after record succeeds, so a refused header leaves the next identifier
    // unchanged.
    ++nextChannelIdentifier_;
    co_return header;
}

asio::awaitable<void> QUICChannelIdentityRegistry::acceptHeader(const olvista::QUICStreamHeader& header,
                                                                std::uint64_t generation) {
    co_await throwIfCurrentTaskCancelled();
    requireOpen(generation);
    if (header.sessionIdentifier() != sessionIdentifier_) {
        throw Error(Error::Code::wrongSession);
    }
    if (header.kind() == olvista::QUICStreamKind::interactive) {
        throw Error(Error::Code::wrongChannel);
    }
    // An inbound header naming our own role would share identities with the headers makeHeader
    // hands out.
    if (header.opener() == localRole_) {
        throw Error(Error::Code::wrongOpener);
    }
    record(header);
}

void QUICChannelIdentityRegistry::record(const olvista::QUICStreamHeader& header) {
    const ChannelIdentity identity{header.opener(), header.channelIdentifier()};
    if (channelHistory_.contains(identity)) {
        throw Error(Error::Code::channelIdentifierReused);
    }
    // The duplicate test runs first, so a reused identity reports channelIdentifierReused even
    // when the history is full.
    if (channelHistory_.size() >=
        static_cast<std::size_t>(olvista::QUICReliableStreamLimits::maximumChannelHistoryCount)) {
        throw Error(Error::Code::channelHistoryExhausted);
    }
    channelHistory_.insert(identity);
}

void QUICChannelIdentityRegistry::close() {
    isClosed_ = true;
    // Later makeHeader and acceptHeader calls are refused by requireOpen before they reach record,
    // so emptying the history loses nothing they need.
    channelHistory_.clear();
}

}  // namespace kestrand
