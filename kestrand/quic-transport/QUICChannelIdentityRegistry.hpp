#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"

namespace kestrand {

// The one place per session that hands out channel identifiers for the streams this endpoint opens
// and checks the headers of the streams the peer opens. It remembers every (opener, channel) pair of
// the session, so no opener ever uses a channel twice, and refuses all work once the session is
// closed, no longer current, or of another generation. Errors are QUICReliableStreamError cases and
// the cancellation error; no failure changes the registry. Used on the session's executor.
class QUICChannelIdentityRegistry {
public:
    QUICChannelIdentityRegistry(olvista::UUID sessionIdentifier, std::uint64_t generation,
                                olvista::QUICStreamOpener localRole, std::function<bool()> isCurrent);

    asio::awaitable<olvista::QUICStreamHeader> makeHeader(olvista::QUICStreamKind kind,
                                                          const olvista::UUID& operationIdentifier,
                                                          std::uint64_t generation);
    asio::awaitable<void> acceptHeader(const olvista::QUICStreamHeader& header, std::uint64_t generation);
    void record(const olvista::QUICStreamHeader& header);
    void close();

    const olvista::UUID& sessionIdentifier() const { return sessionIdentifier_; }
    std::uint64_t generation() const { return generation_; }
    olvista::QUICStreamOpener localRole() const { return localRole_; }
    std::size_t channelHistoryCount() const { return channelHistory_.size(); }
    std::uint64_t nextChannelIdentifier() const { return nextChannelIdentifier_; }
    bool isClosed() const { return isClosed_; }

private:
    using ChannelIdentity = std::pair<olvista::QUICStreamOpener, std::uint64_t>;
    void requireOpen(std::uint64_t generation) const;

    olvista::UUID sessionIdentifier_;
    std::uint64_t generation_;
    olvista::QUICStreamOpener localRole_;
    std::function<bool()> isCurrent_;
    std::set<ChannelIdentity> channelHistory_;
    std::uint64_t nextChannelIdentifier_ = 1;
    bool isClosed_ = false;
};

}  // namespace kestrand
