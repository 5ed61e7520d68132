#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-media/QUICVideoPacketCodec.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as in QUICMediaConnection.cpp

// The road of a video frame from the source to the client: checked against the source generation
// and the acknowledged epoch, held back until a keyframe when one is owed, dropped when the frame
// before it is still in flight, then sent as datagrams through the video lane or as a record on the
// reliable video stream. What the lane reports back (a keyframe wanted, feedback) comes in here too.

namespace kestrand {

using olvista::QUICMediaSurface;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

asio::awaitable<bool> QUICMediaConnection::sendVideo(olvista::VideoFramePayload frame,
                                                     std::optional<std::uint64_t> sourceGeneration) {
    auto body = sendVideoBody(std::move(frame), sourceGeneration);
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<bool> QUICMediaConnection::sendVideoBody(olvista::VideoFramePayload frame,
                                                         std::optional<std::uint64_t> sourceGeneration) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureHostMaySend();
    if (sourceGeneration != currentVideoSourceGeneration_ || isConfiguringVideo_) {
        co_return false;
    }
    const auto& active = configuration_.videoSender.activeConfiguration();
    if (!active) {
        co_return false;
    }
    const auto epoch = active->epoch();
    if (!configuration_.videoSender.acceptsFrame(epoch, QUICMediaSurface::display,
                                                 configuration_.generation)) {
        co_return false;
    }
    if (needsVideoKeyframe_ && !frame.isKeyframe) {
        co_return false;
    }
    if (sendTasks_.contains(keyOf(QUICStreamKind::video))) {
        needsVideoKeyframe_ = true;
        noteFrameDroppedBehindSend();
        co_return false;
    }
    needsVideoKeyframe_ = false;
    auto body = [](std::shared_ptr<QUICMediaConnection> self, olvista::VideoFramePayload frame,
                   std::uint64_t epoch) -> asio::awaitable<bool> {
        co_return co_await self->sendVideoFrame(std::move(frame), epoch);
    }(self, std::move(frame), epoch);
    auto task = platform::Task<bool>::start(executor_, std::move(body));
    sendTasks_.insert_or_assign(keyOf(QUICStreamKind::video), task);
    auto awaiting = awaitSendTask(task, QUICStreamKind::video);
    const bool sent = co_await std::move(awaiting);
    if (std::exchange(keyframeOwedAfterSend_, false) && needsVideoKeyframe_ && handlers_ && !isClosed_ &&
        !hasFailed_) {
        auto onVideoReady = handlers_->onVideoReady;
        co_await onVideoReady();
    }
    co_return sent;
}

void QUICMediaConnection::noteFrameDroppedBehindSend() {
    // Asking at once would bring a keyframe that lands behind the same slow frame and is dropped
    // in turn, asking again: one request, made when the frame in flight has gone, serves them all.
    ++framesDroppedBehindSendCount_;
    keyframeOwedAfterSend_ = true;
}

asio::awaitable<bool> QUICMediaConnection::sendVideoFrame(olvista::VideoFramePayload frame,
                                                          std::uint64_t epoch) {
    if (auto lane = videoDatagrams_) {
        co_return co_await lane->send(std::move(frame), epoch);
    }
    auto packet = olvista::QUICVideoPacketCodec::encode(frame);
    co_await sendReliableRecord(QUICStreamKind::video, std::move(packet), epoch);
    co_return true;
}

asio::awaitable<void> QUICMediaConnection::laneWantsKeyframe() {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    if (isClosed_ || hasFailed_ || !configuration_.isCurrent()) {
        co_return;
    }
    needsVideoKeyframe_ = true;
    if (!isConfiguringVideo_ && handlers_) {
        auto onVideoReady = handlers_->onVideoReady;
        co_await onVideoReady();
    }
}

asio::awaitable<void> QUICMediaConnection::forwardFeedback(QUICVideoDatagramFeedbackEvent event) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    if (isClosed_ || hasFailed_ || !configuration_.isCurrent() || !handlers_) {
        co_return;
    }
    auto onVideoFeedback = handlers_->onVideoFeedback;
    co_await onVideoFeedback(std::move(event));
}

}  // namespace kestrand
