#include <algorithm>
#include <variant>

#include "kestrand/quic-media/MediaTaskWaits.hpp"
#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "kestrand/quic-transport/TaskCancellation.hpp"
#include "olvista/quic-media/QUICDatagramCodec.hpp"
#include "olvista/quic-media/QUICMediaDatagram.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as in QUICMediaConnection.cpp

// Where inbound media goes: each media control body to its own step (configurations and
// acknowledgments of the two barriers, video feedback), to a pulled-window surface when it names
// one; and, on the receiving side, each media datagram to the video lane of its surface.

namespace kestrand {

using olvista::QUICControlMessage;
using olvista::QUICMediaSurface;
using olvista::QUICStreamKind;
using olvista::QUICStreamOpener;

namespace {

// Video feedback from the client, one row a kind: how a pulled-window surface takes it and how
// the display's video lane takes it. Both kinds travel the same road, so one step serves them.
template <class Body>
struct VideoFeedbackKind;

template <>
struct VideoFeedbackKind<olvista::QUICVideoFrameReceipt> {
    static constexpr auto toSurface = &PulledWindowMediaSurface::receiveReceipt;
    static constexpr auto toLane = &QUICVideoDatagramConnection::receiveReceipt;
};

template <>
struct VideoFeedbackKind<olvista::QUICVideoKeyframeRequest> {
    static constexpr auto toSurface = &PulledWindowMediaSurface::receiveKeyframeRequest;
    static constexpr auto toLane = &QUICVideoDatagramConnection::receiveKeyframeRequest;
};

}  // namespace

asio::awaitable<bool> QUICMediaConnection::receive(olvista::QUICControlMessage message) {
    auto body = receiveBody(std::move(message));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<bool> QUICMediaConnection::receiveBody(QUICControlMessage message) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureStarted();
    // One named step a media body; every other kind is left to the caller. The body stays in
    // `message`, which lives until the step has finished.
    auto step = std::visit([this](const auto& body) { return receiveMediaControl(body); }, message.value);
    co_return co_await std::move(step);
}

asio::awaitable<bool> QUICMediaConnection::receiveMediaControl(const olvista::QUICVideoConfiguration& video) {
    // Configurations go from the host to the client only.
    if (configuration_.localRole == QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    if (video.surfaceIdentifier() != QUICMediaSurface::display) {
        auto surface = pulledWindowSurface(video.surfaceIdentifier());
        surface->receiveVideoConfiguration(video);
        co_return true;
    }
    configuration_.videoReceiver.receive(video, configuration_.generation);
    startApplicationTask(QUICStreamKind::video, video);
    co_return true;
}

asio::awaitable<bool> QUICMediaConnection::receiveMediaControl(
    const QUICControlMessage::VideoConfigurationAcknowledgment& acknowledgment) {
    const auto epoch = acknowledgment.epoch;
    if (acknowledgment.surfaceIdentifier != QUICMediaSurface::display) {
        if (auto surface = co_await pulledWindowForBody(acknowledgment.surfaceIdentifier, epoch)) {
            co_await surface->receiveAcknowledgment(epoch);
        }
        co_return true;
    }
    if (configuration_.localRole != QUICStreamOpener::host) {
        fail(Code::unexpectedControl);
    }
    co_await completeVideoAcknowledgment(epoch, acknowledgment.surfaceIdentifier);
    co_return true;
}

asio::awaitable<bool> QUICMediaConnection::receiveMediaControl(const olvista::QUICAudioConfiguration& audio) {
    auto& receiver = audioReceiver_;
    if (configuration_.localRole == QUICStreamOpener::host || !receiver) {
        fail(Code::unexpectedControl);
    }
    receiver->receive(audio, configuration_.generation);
    if (!audioStreamingIsEnabled_) {
        retiredAudioEpoch_ = std::max(retiredAudioEpoch_, audio.epoch());
    }
    startApplicationTask(QUICStreamKind::audio, audio);
    co_return true;
}

asio::awaitable<bool> QUICMediaConnection::receiveMediaControl(
    const QUICControlMessage::AudioConfigurationAcknowledgment& acknowledgment) {
    if (configuration_.localRole != QUICStreamOpener::host || !configuration_.audioSender) {
        fail(Code::unexpectedControl);
    }
    co_await completeAudioAcknowledgment(acknowledgment.epoch);
    co_return true;
}

asio::awaitable<bool> QUICMediaConnection::receiveMediaControl(
    const olvista::QUICVideoFrameReceipt& receipt) {
    co_return co_await receiveVideoFeedback(receipt);
}

asio::awaitable<bool> QUICMediaConnection::receiveMediaControl(
    const olvista::QUICVideoKeyframeRequest& request) {
    co_return co_await receiveVideoFeedback(request);
}

template <class Body>
asio::awaitable<bool> QUICMediaConnection::receiveVideoFeedback(const Body& body) {
    using Kind = VideoFeedbackKind<Body>;
    if (body.surfaceIdentifier() != QUICMediaSurface::display) {
        if (auto surface =
                co_await pulledWindowForBody(body.surfaceIdentifier(), body.configurationEpoch())) {
            co_await ((*surface).*Kind::toSurface)(body);
        }
        co_return true;
    }
    auto lane = videoDatagrams_;
    if (configuration_.localRole != QUICStreamOpener::host || !lane) {
        fail(Code::unexpectedControl);
    }
    co_await ((*lane).*Kind::toLane)(body);
    co_return true;
}

asio::awaitable<void> QUICMediaConnection::receiveDatagram(std::vector<std::uint8_t> bytes) {
    auto body = receiveDatagramBody(std::move(bytes));
    co_return co_await insulatedFromCancellationThrows(std::move(body));
}

asio::awaitable<void> QUICMediaConnection::receiveDatagramBody(std::vector<std::uint8_t> bytes) {
    auto self = shared_from_this();
    co_await keepAwaitingWhenCancelled();
    co_await ensureStarted();
    if (configuration_.localRole != QUICStreamOpener::client) {
        co_return;
    }
    const auto metadata =
        olvista::QUICDatagramCodec::decode(bytes, QUICVideoDatagramConnection::defaultLimits()).metadata;
    if (metadata.kind != olvista::QUICMediaKind::video) {
        co_return;
    }
    std::shared_ptr<QUICVideoDatagramConnection> lane;
    if (metadata.surfaceIdentifier == QUICMediaSurface::display) {
        lane = videoDatagrams_;
    } else if (auto found = pulledWindowSurfaces_.find(metadata.surfaceIdentifier);
               found != pulledWindowSurfaces_.end()) {
        lane = found->second->datagrams();
    }
    if (lane) {
        co_await lane->receiveDatagram(std::move(bytes));
    }
}

}  // namespace kestrand
