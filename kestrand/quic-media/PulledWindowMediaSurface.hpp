#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-media/CloseOnce.hpp"
#include "kestrand/quic-media/QUICVideoDatagramConnection.hpp"
#include "kestrand/quic-media/QUICVideoDatagramFeedbackEvent.hpp"
#include "kestrand/quic-session/QUICMediaDatagramTransport.hpp"
#include "kestrand/quic-transport/PulledWindowDatagramAdmission.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICVideoConfigurationReceiver.hpp"
#include "olvista/quic-media/QUICVideoConfigurationSender.hpp"
#include "olvista/quic-media/QUICVideoSurfaceEpochRegistry.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// What a pulled-window surface tells its owner, each call naming the surface.
struct PulledWindowMediaHandlers {
    std::function<asio::awaitable<void>(std::uint32_t, olvista::control_message::StreamConfig)>
        onVideoConfiguration;
    std::function<asio::awaitable<void>(std::uint32_t, olvista::VideoFramePayload)> onVideo;
    std::function<asio::awaitable<void>(std::uint32_t)> onVideoReady;
    std::function<asio::awaitable<void>(std::uint32_t, QUICVideoDatagramFeedbackEvent)> onFeedback;
    std::function<asio::awaitable<void>(std::uint32_t, std::exception_ptr)> onSurfaceFailure;
};

// A surface's failure as its owner sees it: the error and the lease the surface held.
class PulledWindowMediaFailure : public std::exception {
public:
    PulledWindowMediaFailure(std::exception_ptr underlyingError,
                             std::optional<olvista::QUICVideoSurfaceLease> lease);
    const char* what() const noexcept override { return description_.c_str(); }

    std::exception_ptr underlyingError;
    std::optional<olvista::QUICVideoSurfaceLease> surfaceLease;

private:
    std::string description_;
};

// The video of one pulled window: a surface of its own with its side of the configuration barrier,
// its lease in the session's surface registry and its own video datagram lane. The host takes the
// client's acknowledgments, receipts and keyframe requests for it; the client applies received
// configurations in order, acknowledges them and delivers frames. A failure does not close the
// surface: it is reported once to the owner. Used on the media connection's executor.
class PulledWindowMediaSurface : public std::enable_shared_from_this<PulledWindowMediaSurface> {
public:
    struct Configuration {
        std::uint32_t surfaceIdentifier = 1;
        std::uint64_t generation = 0;
        olvista::QUICStreamOpener localRole = olvista::QUICStreamOpener::host;
        std::shared_ptr<olvista::QUICVideoSurfaceEpochRegistry> surfaceEpochRegistry;
        QUICMediaDatagramTransport transport;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        olvista::QUICDatagramLimits datagramLimits = QUICVideoDatagramConnection::defaultLimits();
        std::function<bool()> isCurrent;
        std::function<asio::awaitable<void>(olvista::QUICControlMessage)> sendControl;
        PulledWindowMediaHandlers handlers;
        std::vector<std::string> selectedFeatures;
    };

    // Host: registers with the outbound admission gate when the transport offers it and takes a
    // sender; client: takes a receiver. Both for the alpha codec, each with the surface's lease.
    static std::shared_ptr<PulledWindowMediaSurface> make(asio::any_io_executor executor,
                                                          Configuration configuration);

    // Client: a configuration for this surface; applied after the ones before it.
    void receiveVideoConfiguration(const olvista::QUICVideoConfiguration& configuration);
    // Host: the client's side of this surface's barrier and feedback.
    asio::awaitable<void> receiveAcknowledgment(std::uint64_t epoch);
    asio::awaitable<void> receiveReceipt(olvista::QUICVideoFrameReceipt receipt);
    asio::awaitable<void> receiveKeyframeRequest(olvista::QUICVideoKeyframeRequest request);
    asio::awaitable<void> close();

    std::uint32_t surfaceIdentifier() const noexcept { return configuration_.surfaceIdentifier; }
    const std::optional<olvista::QUICVideoSurfaceLease>& surfaceLease() const noexcept {
        return surfaceLease_;
    }
    const std::optional<olvista::QUICVideoConfigurationSender>& sender() const noexcept { return sender_; }
    const std::optional<olvista::QUICVideoConfigurationReceiver>& receiver() const noexcept {
        return receiver_;
    }
    const std::shared_ptr<QUICVideoDatagramConnection>& datagrams() const noexcept { return datagrams_; }
    bool holdsDatagramAdmission() const noexcept { return datagramAdmission_ != nullptr; }
    bool needsKeyframe() const noexcept { return needsKeyframe_; }
    bool isApplying() const noexcept { return applicationTask_.has_value(); }
    bool hasFailed() const noexcept { return hasFailed_; }
    bool isClosed() const noexcept { return closing_.hasBegun(); }
    bool didClose() const noexcept { return closing_.isDone(); }

private:
    PulledWindowMediaSurface(asio::any_io_executor executor, Configuration configuration);

    void ensureCurrentNow() const;
    asio::awaitable<void> ensureCurrent();
    std::shared_ptr<QUICVideoDatagramConnection> videoDatagrams();
    asio::awaitable<bool> deliverVideo(olvista::VideoFramePayload frame, std::uint64_t configurationEpoch);
    asio::awaitable<void> videoReady();
    asio::awaitable<void> applyReceivedConfiguration(olvista::QUICVideoConfiguration configuration,
                                                     std::uint64_t identifier,
                                                     std::optional<platform::Task<void>> previous);
    void finishApplication(std::uint64_t identifier);
    void fail(std::exception_ptr error);
    void reportFailure(std::exception_ptr error);
    bool isStale(std::uint64_t epoch) const;
    asio::awaitable<void> receiveAcknowledgmentBody(std::uint64_t epoch);
    asio::awaitable<void> receiveFeedbackBody(std::optional<olvista::QUICVideoFrameReceipt> receipt,
                                              std::optional<olvista::QUICVideoKeyframeRequest> request);
    asio::awaitable<void> closeBody();

    asio::any_io_executor executor_;
    Configuration configuration_;
    std::optional<olvista::QUICVideoSurfaceLease> surfaceLease_;
    std::unique_ptr<PulledWindowDatagramAdmission> datagramAdmission_;
    std::optional<olvista::QUICVideoConfigurationSender> sender_;
    std::optional<olvista::QUICVideoConfigurationReceiver> receiver_;
    std::shared_ptr<QUICVideoDatagramConnection> datagrams_;
    std::optional<platform::Task<void>> applicationTask_;
    std::optional<std::uint64_t> applicationIdentifier_;
    std::uint64_t lastApplicationIdentifier_ = 0;
    std::optional<olvista::QUICVideoConfiguration> pendingReceivedConfiguration_;
    bool needsKeyframe_ = true;
    CloseOnce closing_;
    bool hasFailed_ = false;
};

}  // namespace kestrand
