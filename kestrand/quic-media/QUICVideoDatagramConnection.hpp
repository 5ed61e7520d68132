#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrand/quic-media/CloseOnce.hpp"
#include "kestrand/quic-media/QUICVideoDatagramFeedbackEvent.hpp"
#include "kestrand/quic-media/QUICVideoKeyframeFlight.hpp"
#include "kestrand/quic-session/QUICMediaDatagramTransport.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/quic-media/QUICDatagramLimits.hpp"
#include "olvista/quic-media/QUICVideoDatagramDelivery.hpp"
#include "olvista/quic-media/QUICVideoDatagramSenderFeedback.hpp"
#include "olvista/quic-media/QUICVideoKeyframeRequest.hpp"
#include "olvista/quic-media/QUICVideoSurfaceEpochRegistry.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "olvista/quic-session/QUICVideoFrameReceipt.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/Waiter.hpp"

namespace kestrand {

// The video of one surface as media datagrams. On the host it packetizes each frame, sends its
// datagrams one at a time, and keeps the sender's view of the receiver: outstanding frames,
// receipts, stalls, expiry and when the encoder owes a keyframe. Every event of that view goes to
// the owner. Used on one executor; every operation re-checks the connection after each await.
class QUICVideoDatagramConnection : public std::enable_shared_from_this<QUICVideoDatagramConnection> {
public:
    static constexpr std::uint64_t feedbackLifetimeNanoseconds = 500'000'000;
    static constexpr std::int64_t maximumOutstandingFrameCount = 64;

    struct Configuration {
        olvista::UUID sessionIdentifier;
        std::uint32_t surfaceIdentifier = 0;
        std::optional<olvista::QUICVideoSurfaceLease> surfaceLease;
        olvista::QUICStreamOpener localRole = olvista::QUICStreamOpener::host;
        QUICMediaDatagramTransport transport;
        olvista::ProtocolClock clock = olvista::ProtocolClock::continuous();
        std::optional<olvista::QUICDatagramLimits> limits;
        std::vector<std::string> features;
        std::function<bool()> isCurrent;
        std::function<asio::awaitable<void>(olvista::QUICControlMessage)> sendControl;
        std::function<asio::awaitable<bool>(olvista::VideoFramePayload, std::uint64_t)> onVideo;
        std::function<asio::awaitable<void>()> onVideoReady;
        std::function<asio::awaitable<void>(std::exception_ptr)> onFailure;
        std::function<asio::awaitable<void>(QUICVideoDatagramFeedbackEvent)> onFeedback;
    };

    // The limits every display lane and pulled-window surface uses.
    static olvista::QUICDatagramLimits defaultLimits();

    // Throws when the surface, its lease or the features do not fit.
    static std::shared_ptr<QUICVideoDatagramConnection> make(asio::any_io_executor executor,
                                                             Configuration configuration);

    asio::awaitable<void> activate(std::uint64_t configurationEpoch);
    // True when every datagram of the frame went to the transport; false when the frame was not
    // admitted or the datagram size changed under it.
    asio::awaitable<bool> send(olvista::VideoFramePayload payload, std::uint64_t configurationEpoch);
    asio::awaitable<void> receiveReceipt(olvista::QUICVideoFrameReceipt receipt);
    asio::awaitable<void> receiveKeyframeRequest(olvista::QUICVideoKeyframeRequest request);
    // Client: one datagram from the host. Frames it completes go to `onVideo` with this lane's
    // epoch; their receipts and any keyframe request go back through `sendControl`, keyframe
    // receipts first. Datagrams of another surface, kind or epoch are dropped.
    asio::awaitable<void> receiveDatagram(std::vector<std::uint8_t> bytes);
    asio::awaitable<void> close();

    const std::optional<olvista::QUICVideoDatagramDelivery>& delivery() const noexcept { return delivery_; }
    bool hasControlTask() const noexcept { return controlTaskIsActive_; }
    std::uint64_t configurationEpoch() const noexcept { return configurationEpoch_; }
    std::uint64_t nextFrameSequenceNumber() const noexcept { return nextFrameSequenceNumber_; }
    const QUICVideoKeyframeFlight& keyframeFlight() const noexcept { return keyframeFlight_; }
    const std::optional<olvista::QUICVideoDatagramSenderFeedback>& feedback() const noexcept {
        return feedback_;
    }
    const olvista::QUICDatagramLimits& limits() const noexcept { return limits_; }
    bool hasDeadlineTask() const noexcept { return static_cast<bool>(deadlineTask_); }
    std::optional<std::uint64_t> deadlineTaskSleepsUntil() const noexcept { return deadlineTaskSleepsUntil_; }
    bool isClosed() const noexcept { return closing_.hasBegun(); }
    bool didClose() const noexcept { return closing_.isDone(); }
    std::optional<std::uint64_t> nextDeadlineNanoseconds() const;

private:
    asio::awaitable<void> closeBody();
    asio::awaitable<void> receiveKeyframeRequestBody(olvista::QUICVideoKeyframeRequest request);
    asio::awaitable<void> receiveReceiptBody(olvista::QUICVideoFrameReceipt receipt);
    asio::awaitable<bool> sendBody(olvista::VideoFramePayload payload, std::uint64_t configurationEpoch);
    asio::awaitable<void> activateBody(std::uint64_t configurationEpoch);
    QUICVideoDatagramConnection(asio::any_io_executor executor, Configuration configuration,
                                olvista::QUICDatagramLimits limits);

    // Closed, cancelled, no longer current, lease gone or (with the epoch check) refusing the epoch.
    asio::awaitable<void> ensureCurrent(bool checkEpoch);
    // What the background tasks report when they fail: nothing for a cancellation, or once close
    // has begun.
    std::exception_ptr failureToReport(std::exception_ptr error) const;
    asio::awaitable<bool> sendFrame(olvista::VideoFramePayload payload, std::uint64_t configurationEpoch);
    asio::awaitable<bool> sendDatagrams(const olvista::VideoFramePayload& payload, std::uint64_t epoch,
                                        std::uint64_t sequence, std::uint64_t start,
                                        std::vector<std::uint8_t> packet);
    asio::awaitable<void> requestKeyframeRecovery();
    void scheduleDeadline();
    asio::awaitable<void> runDeadlines(std::uint64_t identifier);
    void checkSurfaceAndEpoch(std::uint32_t surfaceIdentifier, std::uint64_t epoch) const;
    asio::awaitable<void> receiveDatagramBody(std::vector<std::uint8_t> bytes);
    asio::awaitable<void> deliverFrames(olvista::QUICVideoDatagramDeliveryResult result);
    void startControlTask();
    asio::awaitable<void> drainControlMessages();

    struct PendingReceipt {
        olvista::QUICVideoFrameReceipt receipt;
        std::uint64_t scheduledAtNanoseconds = 0;
    };
    struct PendingControl {
        olvista::QUICControlMessage message;
        std::optional<std::uint64_t> receiptScheduledAtNanoseconds;
    };
    std::optional<PendingControl> nextPendingControl();

    asio::any_io_executor executor_;
    Configuration configuration_;
    olvista::QUICDatagramLimits limits_;
    std::uint64_t configurationEpoch_ = 0;
    std::uint64_t nextFrameSequenceNumber_ = 0;
    std::optional<std::uint64_t> lastReceiptedFrameSequenceNumber_;
    std::optional<olvista::QUICVideoDatagramSenderFeedback> feedback_;
    QUICVideoKeyframeFlight keyframeFlight_;
    std::optional<olvista::QUICVideoDatagramDelivery> delivery_;
    std::optional<PendingReceipt> pendingReceipt_;
    std::optional<PendingReceipt> pendingKeyframeReceipt_;
    bool pendingKeyframeRequest_ = false;
    std::optional<platform::Task<void>> controlTask_;
    bool controlTaskIsActive_ = false;
    std::uint64_t endedDeadlineTaskIdentifier_ = 0;
    std::optional<platform::Task<bool>> sendTask_;
    std::optional<platform::Task<void>> deadlineTask_;
    std::uint64_t deadlineTaskIdentifier_ = 0;
    std::optional<std::uint64_t> deadlineTaskSleepsUntil_;
    bool isSending_ = false;
    bool isActivating_ = false;
    CloseOnce closing_;
};

}  // namespace kestrand
