#pragma once

#include <cstdint>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICStreamKind.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"

namespace olvista {

// The 48-byte header that opens every reliable QUIC stream of a session. The constructor (and the
// codec's decoder, which calls it) enforces the header rules, so every value is a valid header.
class QUICStreamHeader {
public:
    // Throws `QUICReliableStreamError`: `invalidStreamHeader` for a zero session, a malformed
    // interactive header, a zero channel or an operation that does not fit the kind, and
    // `wrongOpener` for a one-way media or bulk stream not opened by the host.
    QUICStreamHeader(QUICStreamKind kind, QUICStreamOpener opener, const UUID& sessionIdentifier,
                     std::uint64_t channelIdentifier, const UUID& operationIdentifier);

    QUICStreamKind kind() const noexcept { return kind_; }
    QUICStreamOpener opener() const noexcept { return opener_; }
    const UUID& sessionIdentifier() const noexcept { return sessionIdentifier_; }
    std::uint64_t channelIdentifier() const noexcept { return channelIdentifier_; }
    const UUID& operationIdentifier() const noexcept { return operationIdentifier_; }

    bool operator==(const QUICStreamHeader&) const = default;

private:
    QUICStreamKind kind_;
    QUICStreamOpener opener_;
    UUID sessionIdentifier_;
    std::uint64_t channelIdentifier_;
    UUID operationIdentifier_;
};

}  // namespace olvista
