#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kestrand/quic-media/CloseOnce.hpp"
#include "kestrand/quic-session/QUICMediaDatagramTransport.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICAudioDatagramDelivery.hpp"
#include "olvista/quic-media/QUICAudioPacket.hpp"
#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// The audio of one session as media datagrams. The host turns each audio packet into one media
// frame cut into datagrams; the client keeps a jitter buffer per active epoch. Every retirement
// moves the revision, and work started under an older revision answers false instead of acting.
// Used on one executor; every step after an await re-checks the lane.
class QUICAudioDatagramConnection : public std::enable_shared_from_this<QUICAudioDatagramConnection> {
public:
    static constexpr std::uint32_t maximumConcealmentSampleCount = 9'600;

    struct Configuration {
        olvista::UUID sessionIdentifier;
        olvista::QUICStreamOpener localRole = olvista::QUICStreamOpener::host;
        QUICMediaDatagramTransport transport;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        std::optional<olvista::QUICDatagramLimits> limits;
        std::uint64_t playoutDelayNanoseconds =
            olvista::QUICAudioDatagramDelivery::defaultPlayoutDelayNanoseconds;
        std::function<bool()> isCurrent;
        std::function<asio::awaitable<void>(olvista::QUICAudioDatagramOutput, std::uint64_t)> onAudio;
        std::function<asio::awaitable<void>(std::exception_ptr)> onFailure;
    };

    static olvista::QUICDatagramLimits defaultLimits();

    // Throws QUICDatagramError::invalidLimits for a zero playout delay or limits that do not hold.
    static std::shared_ptr<QUICAudioDatagramConnection> make(asio::any_io_executor executor,
                                                             Configuration configuration);

    asio::awaitable<void> activate(olvista::QUICAudioConfiguration configuration);
    asio::awaitable<std::uint64_t> retire();
    // True when every datagram of the packet went out under the same epoch.
    asio::awaitable<bool> send(olvista::QUICAudioPacket packet,
                               olvista::QUICAudioConfiguration configuration);
    asio::awaitable<void> close();

    const std::optional<olvista::QUICAudioConfiguration>& configuration() const noexcept {
        return configuration_;
    }
    const std::optional<olvista::QUICAudioDatagramDelivery>& delivery() const noexcept { return delivery_; }
    const olvista::QUICDatagramLimits& limits() const noexcept { return limits_; }
    std::uint64_t playoutDelayNanoseconds() const noexcept { return settings_.playoutDelayNanoseconds; }
    std::uint64_t revision() const noexcept { return revision_; }
    bool isRetired() const noexcept { return isRetired_; }
    bool isSending() const noexcept { return sendTask_.has_value(); }
    bool isClosed() const noexcept { return closing_.hasBegun(); }
    bool didClose() const noexcept { return closing_.isDone(); }

private:
    QUICAudioDatagramConnection(asio::any_io_executor executor, Configuration configuration,
                                olvista::QUICDatagramLimits limits);

    asio::awaitable<void> activateBody(olvista::QUICAudioConfiguration configuration);
    asio::awaitable<std::uint64_t> retireBody();
    asio::awaitable<bool> sendBody(olvista::QUICAudioPacket packet,
                                   olvista::QUICAudioConfiguration configuration);
    asio::awaitable<void> closeBody();
    asio::awaitable<bool> sendPacket(olvista::QUICAudioPacket packet,
                                     olvista::QUICAudioConfiguration configuration, std::uint64_t revision);
    asio::awaitable<void> sessionChecks();
    bool moved(std::uint64_t revision) const noexcept { return isRetired_ || revision_ != revision; }

    asio::any_io_executor executor_;
    Configuration settings_;
    olvista::QUICDatagramLimits limits_;
    std::optional<olvista::QUICAudioConfiguration> configuration_;
    std::optional<olvista::QUICAudioDatagramDelivery> delivery_;
    std::optional<platform::Task<void>> consumerTask_;
    std::optional<platform::Task<bool>> sendTask_;
    std::optional<platform::Task<void>> deadlineTask_;
    std::uint64_t revision_ = 0;
    bool isRetired_ = true;
    bool isActivating_ = false;
    CloseOnce closing_;
};

}  // namespace kestrand
