#pragma once

#include <cstdint>
#include <variant>

namespace kestrand {

// Why a video datagram lane asked for recovery.
enum class QUICVideoDatagramRecoveryReason {
    senderOutstandingLimit,
    senderExpiry,
    datagramSizeChanged,
    receiverRequest,
};

// A frame whose datagrams were all handed to the transport.
struct QUICVideoDatagramSentFrame {
    std::uint64_t configurationEpoch = 0;
    std::uint64_t frameSequenceNumber = 0;
    // The codec output only, without the packet or datagram headers.
    std::int64_t encodedByteCount = 0;
    bool isKeyframe = false;
    std::uint64_t sendStartedAtNanoseconds = 0;
    std::uint64_t sendCompletedAtNanoseconds = 0;

    friend bool operator==(const QUICVideoDatagramSentFrame&, const QUICVideoDatagramSentFrame&) = default;
};

// What a video datagram lane tells its owner: a sent frame, an accepted receipt, a recovery request.
struct QUICVideoDatagramFeedbackEvent {
    struct Sent {
        QUICVideoDatagramSentFrame frame;
        friend bool operator==(const Sent&, const Sent&) = default;
    };
    struct Receipted {
        std::uint64_t configurationEpoch = 0;
        std::uint64_t frameSequenceNumber = 0;
        std::uint64_t nowNanoseconds = 0;
        friend bool operator==(const Receipted&, const Receipted&) = default;
    };
    struct RecoveryRequested {
        QUICVideoDatagramRecoveryReason reason = QUICVideoDatagramRecoveryReason::receiverRequest;
        std::uint64_t nowNanoseconds = 0;
        friend bool operator==(const RecoveryRequested&, const RecoveryRequested&) = default;
    };

    std::variant<Sent, Receipted, RecoveryRequested> value;

    static QUICVideoDatagramFeedbackEvent sent(QUICVideoDatagramSentFrame frame) { return {Sent{frame}}; }
    static QUICVideoDatagramFeedbackEvent receipted(std::uint64_t epoch, std::uint64_t sequence,
                                                    std::uint64_t now) {
        return {Receipted{epoch, sequence, now}};
    }
    static QUICVideoDatagramFeedbackEvent recoveryRequested(QUICVideoDatagramRecoveryReason reason,
                                                            std::uint64_t now) {
        return {RecoveryRequested{reason, now}};
    }

    friend bool operator==(const QUICVideoDatagramFeedbackEvent&,
                           const QUICVideoDatagramFeedbackEvent&) = default;
};

}  // namespace kestrand
