#pragma once

#include <cstdint>
#include <variant>

#include "olvista/core/UUID.hpp"
#include "olvista/messages/ControlMessage.hpp"
#include "olvista/quic-media/QUICAudioConfiguration.hpp"
#include "olvista/quic-media/QUICVideoKeyframeRequest.hpp"
#include "olvista/quic-session/QUICTransferOffer.hpp"
#include "olvista/quic-session/QUICTransferRequest.hpp"
#include "olvista/quic-session/QUICVideoConfiguration.hpp"
#include "olvista/quic-session/QUICVideoFrameReceipt.hpp"

namespace olvista {

// What one control-stream message carries: an ordinary control message or one of the messages
// that exist only on QUIC. The alternatives are in body-kind order (an ordinary message takes
// kinds 1 and 2, every later alternative the next kind).
struct QUICControlMessage {
    struct VideoConfigurationAcknowledgment {
        std::uint64_t epoch = 0;
        std::uint32_t surfaceIdentifier = 0;
        bool operator==(const VideoConfigurationAcknowledgment&) const = default;
    };
    struct TransferAuthorization {
        UUID operationIdentifier;
        bool operator==(const TransferAuthorization&) const = default;
    };
    struct TransferCancellation {
        UUID operationIdentifier;
        bool operator==(const TransferCancellation&) const = default;
    };
    struct AudioConfigurationAcknowledgment {
        std::uint64_t epoch = 0;
        bool operator==(const AudioConfigurationAcknowledgment&) const = default;
    };

    using Value = std::variant<ControlMessage, QUICVideoConfiguration, VideoConfigurationAcknowledgment,
                               QUICTransferRequest, QUICTransferOffer, TransferAuthorization,
                               TransferCancellation, QUICAudioConfiguration, AudioConfigurationAcknowledgment,
                               QUICVideoFrameReceipt, QUICVideoKeyframeRequest>;

    Value value;

    bool operator==(const QUICControlMessage&) const = default;
};

}  // namespace olvista
