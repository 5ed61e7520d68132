#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICDirectAdmissionHeader.hpp"

namespace kestrand {

// What one newly accepted stream of a direct connection is for.
struct QUICDirectStreamClaim {
    enum class Kind { interactive, admission, session };
    Kind kind = Kind::session;
    // The granted session, for `interactive`.
    olvista::UUID sessionIdentifier{};
    bool operator==(const QUICDirectStreamClaim&) const = default;
};

// The complete admission record read from the first stream.
struct QUICDirectAdmissionPrefix {
    olvista::QUICDirectAdmissionHeader header;
    std::vector<std::uint8_t> body;
    bool operator==(const QUICDirectAdmissionPrefix&) const = default;
};

// The answer to write on the admission stream; a session identifier only when a session was granted.
// `refusedByHost`: a refusal the host's own policy made, which the client did nothing to earn (the
// listener holds it against nobody).
struct QUICDirectAdmissionReply {
    std::vector<std::uint8_t> bytes;
    std::optional<olvista::UUID> sessionIdentifier;
    bool refusedByHost = false;
    bool operator==(const QUICDirectAdmissionReply&) const = default;
};

// The interactive stream's header: the client's session and the 48 bytes as read.
struct QUICNativeAdmissionPrefix {
    olvista::UUID sessionIdentifier;
    std::vector<std::uint8_t> bytes;
    bool operator==(const QUICNativeAdmissionPrefix&) const = default;
};

// The direct-admission stages of one connection: the first stream carries the admission request;
// after a grant the next stream must be that session's interactive stream; after it every stream is
// a session stream. Any break of that order closes the phase for good.
class QUICDirectAdmissionPhase {
public:
    enum class StageKind { awaitingInteractive, awaitingAdmission, admitting, interactive, closed };
    struct Stage {
        StageKind kind = StageKind::awaitingAdmission;
        olvista::UUID sessionIdentifier{};  // for awaitingInteractive
        bool operator==(const Stage&) const = default;
    };

    const Stage& stage() const { return stage_; }

    // Advances for one accepted stream. A stream while the admission is still being answered, or any
    // stream once closed, is the peer's protocol violation: QUICNativeTransportError::invalidProtocol,
    // and the phase is closed.
    QUICDirectStreamClaim claim();
    // With the reply's session identifier, before the reply is written. invalidProtocol for the zero
    // identifier or outside `admitting`; both close the phase.
    void completeAdmission(const std::optional<olvista::UUID>& sessionIdentifier);

    bool operator==(const QUICDirectAdmissionPhase&) const = default;

private:
    Stage stage_;
};

}  // namespace kestrand
