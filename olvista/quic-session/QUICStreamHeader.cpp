/*
 * Validates a reliable stream header while constructing it, so an invalid header object never
 * exists. Each broken rule throws a QUICReliableStreamError with either invalidStreamHeader or
 * wrongOpener.
 */
#include "olvista/quic-session/QUICStreamHeader.hpp"

#include "olvista/quic-session/QUICReliableStreamError.hpp"

namespace olvista {

namespace {

// Lets each check below call one noreturn helper instead of repeating the throw expression.
[[noreturn]] void fail(QUICReliableStreamError::Code code) {
    throw QUICReliableStreamError(code);
}

}  // namespace

QUICStreamHeader::QUICStreamHeader(QUICStreamKind kind, QUICStreamOpener opener,
                                   const UUID& sessionIdentifier, std::uint64_t channelIdentifier,
                                   const UUID& operationIdentifier)
    : kind_(kind),
      opener_(opener),
      sessionIdentifier_(sessionIdentifier),
      channelIdentifier_(channelIdentifier),
      operationIdentifier_(operationIdentifier) {
    using Code = QUICReliableStreamError::Code;
    // A session equal to the default-constructed UUID is rejected first, before any kind-specific
    // rule.
    if (sessionIdentifier == UUID{}) {
        fail(Code::invalidStreamHeader);
    }
    if (kind == QUICStreamKind::interactive) {
        // The client opens the one interactive stream of a session, always as channel 0.
        if (opener != QUICStreamOpener::client || channelIdentifier != 0) {
            fail(Code::invalidStreamHeader);
        }
    } else {
        // Every non-interactive stream needs a nonzero channel, because channel 0 is kept for the
        // interactive one.
        if (channelIdentifier == 0) {
            fail(Code::invalidStreamHeader);
        }
        // Only video, audio and bulk are limited to the host; transfer and priority streams may be
        // opened by either side.
        const bool hostOnly =
            kind == QUICStreamKind::video || kind == QUICStreamKind::audio || kind == QUICStreamKind::bulk;
        if (hostOnly && opener != QUICStreamOpener::host) {
            fail(Code::wrongOpener);
        }
    }
    // Both sides of == are true, or both false, exactly when the rule is broken. For example, a
    // transfer with the zero operation gives true == true, and an audio stream with a nonzero
    // operation gives false == false.
    if ((kind == QUICStreamKind::transfer) == (operationIdentifier == UUID{})) {
        fail(Code::invalidStreamHeader);
    }
}

}  // namespace olvista
