#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olvista/core/ByteReader.hpp"
#include "olvista/core/ProtocolLimits.hpp"
#include "olvista/quic-session/QUICControlMessage.hpp"
#include "olvista/quic-session/QUICHostHello.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"

namespace olvista {

// Turns control-stream messages into bytes and back for one session, applying in both
// directions the same checks: which side may send each message, which negotiated features it
// needs, the codec and epoch rules and the size limits. Holds no state beyond the agreed hello.
//
// A message is "BQC1", a body kind byte (1 to 12), three zero bytes and a non-empty body.
class QUICControlCodec {
public:
    static constexpr std::size_t preludeByteCount = 8;
    // Prelude plus body; one message always fits one control record.
    static constexpr std::size_t maximumMessageByteCount = ProtocolLimits::maximumControlPayloadByteCount;

    // Throws the `ProtocolNegotiationError` of a malformed feature selection.
    explicit QUICControlCodec(const QUICHostHello& negotiatedHello);

    // Checks the message for this sender, then writes it. Throws `QUICControlError` or the error
    // of a payload's own validation; nothing is produced on failure.
    std::vector<std::uint8_t> encode(const QUICControlMessage& message, QUICStreamOpener sender) const;

    // Reads a message that `sender` (the peer of the decoding end) sent and checks it. Throws
    // `QUICControlError`, or passes through the errors of the JSON reader and of the payloads'
    // own validation.
    QUICControlMessage decode(std::span<const std::uint8_t> bytes, QUICStreamOpener sender) const;

    control_message::VideoCodec selectedCodec() const noexcept { return selectedCodec_; }
    std::optional<SystemAudioCodec> selectedAudioCodec() const noexcept { return selectedAudioCodec_; }
    const std::vector<std::string>& selectedFeatures() const noexcept { return selectedFeatures_; }

private:
    bool has(std::string_view feature) const;
    void require(std::string_view feature) const;
    void check(const QUICControlMessage& message, QUICStreamOpener sender) const;
    void checkControl(const ControlMessage& message, QUICStreamOpener sender) const;
    void checkVideoConfiguration(const QUICVideoConfiguration& configuration, QUICStreamOpener sender) const;
    void checkTransferRequest(const QUICTransferRequest& request, QUICStreamOpener sender) const;
    void checkTransferOffer(const QUICTransferOffer& offer, QUICStreamOpener sender) const;
    void checkTransferOperation(const UUID& operationIdentifier) const;
    void checkVideoSurface(std::uint32_t surfaceIdentifier) const;
    QUICControlMessage::Value readQUICOnlyBody(std::uint8_t kind, ByteReader& reader,
                                               QUICStreamOpener sender) const;
    ControlMessage decodeControl(std::span<const std::uint8_t> body, bool compact,
                                 QUICStreamOpener sender) const;

    control_message::VideoCodec selectedCodec_;
    std::optional<SystemAudioCodec> selectedAudioCodec_;
    std::vector<std::string> selectedFeatures_;
    std::set<std::string, std::less<>> features_;
};

}  // namespace olvista
