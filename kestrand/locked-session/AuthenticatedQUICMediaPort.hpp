#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "kestrand/quic-media/QUICMediaConnection.hpp"
#include "olvista/messages/MediaPayloads.hpp"
#include "olvista/messages/StreamConfiguration.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"

namespace kestrand {

// What the session transport uses of a session's media connection. The production form forwards
// to a `QUICMediaConnection`; tests put a parking fake in its place.
class AuthenticatedQUICMediaPort {
public:
    virtual ~AuthenticatedQUICMediaPort() = default;

    virtual asio::awaitable<void> start(QUICMediaConnection::Handlers handlers) = 0;
    virtual asio::awaitable<void> configureVideo(olvista::control_message::StreamConfig configuration) = 0;
    // Whether the frame was sent (false when the media connection's rules dropped it).
    virtual asio::awaitable<bool> sendVideo(olvista::VideoFramePayload frame) = 0;
    virtual asio::awaitable<void> sendAudio(olvista::AudioFramePayload frame, bool isSilence) = 0;
    virtual asio::awaitable<void> setAudioStreaming(bool enabled) = 0;
    virtual asio::awaitable<void> receiveSystemAudioState(bool enabled) = 0;
    // True when the media connection consumed the message.
    virtual asio::awaitable<bool> receive(olvista::QUICControlMessage message) = 0;
    virtual asio::awaitable<void> close() = 0;

    // The port over a real media connection (which carries no audio in this build: audio frames are
    // refused as unsupported and audio state changes have nothing to act on).
    static std::shared_ptr<AuthenticatedQUICMediaPort> over(std::shared_ptr<QUICMediaConnection> connection);
};

}  // namespace kestrand
