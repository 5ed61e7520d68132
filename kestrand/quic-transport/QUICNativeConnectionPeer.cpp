/*
 * Adapts one connection and its QUIC transport to the slot arbiter's Peer interface. The
 * constructor captures the source address, the address validation and the retry round trip once.
 * The other queries lock the weak pointers on each call. When the object is gone they return
 * neutral answers: no request, zero round trip, default admission state, and ending. admission
 * translates the connection's direct-admission stage into the arbiter's progress and granted
 * fields.
 */
#include "kestrand/quic-transport/QUICNativeConnectionPeer.hpp"

#include "kestrand/quic-transport/QUICDirectAdmissionFraming.hpp"
#include "kestrand/quic-transport/QUICNativeConnection.hpp"
#include "platform/quic/QuicConnection.hpp"

namespace kestrand {

namespace {

using StageKind = QUICDirectAdmissionPhase::StageKind;
using Progress = QUICNativeListenerCapacity::HolderProgress;

}  // namespace

QUICNativeConnectionPeer::QUICNativeConnectionPeer(const std::shared_ptr<QUICNativeConnection>& connection,
                                                   const std::shared_ptr<platform::QuicConnection>& transport)
    : connection_(connection),
      transport_(transport),
      proven_(transport->addressIsValidated()),
      retryRoundTrip_(transport->retryRoundTrip()) {
    const auto remote = transport->remoteEndpoint();
    // Falls back to "unknown" when the transport has no remote endpoint.
    address_ = remote ? remote->address().to_string() : std::string("unknown");
}

bool QUICNativeConnectionPeer::requestArrived() const {
    const auto transport = transport_.lock();
    if (!transport) {
        return false;
    }
    const auto progress = transport->progress();
    // The first headerByteCount bytes of the first stream, together with its byte count and finish
    // flag, decide whether a whole admission request has arrived.
    return QUICDirectAdmissionFraming::isWhole(
        transport->firstStreamHead(QUICDirectAdmissionFraming::headerByteCount), progress.firstStreamBytes,
        progress.firstStreamFinished);
}

std::chrono::nanoseconds QUICNativeConnectionPeer::roundTrip() const {
    const auto transport = transport_.lock();
    return transport ? transport->smoothedRoundTrip() : std::chrono::nanoseconds(0);
}

QUICNativeConnectionPeer::AdmissionState QUICNativeConnectionPeer::admission() const {
    AdmissionState admission;
    const auto connection = connection_.lock();
    if (!connection) {
        return admission;
    }
    admission.lastStepAt = connection->admissionAnsweredAt();
    admission.refusedByHost = connection->admissionRefusedByHost();
    // A connection still awaiting admission keeps the default progress.
    switch (connection->directAdmissionPhase().stage().kind) {
        case StageKind::awaitingAdmission:
            break;
        case StageKind::admitting:
            // The stream is open; only a request read in full shows a client at work.
            if (connection->admissionRequestReadAt()) {
                admission.progress = Progress::underWay;
            }
            break;
        case StageKind::awaitingInteractive:
        case StageKind::interactive:
            admission.progress = Progress::underWay;
            admission.granted = true;
            break;
        case StageKind::closed:
            admission.progress = Progress::endedWithoutSession;
            break;
    }
    return admission;
}

bool QUICNativeConnectionPeer::isEnding() const {
    const auto connection = connection_.lock();
    // A connection that no longer exists counts as ending.
    return !connection || connection->state()->terminalError().has_value();
}

void QUICNativeConnectionPeer::end(QUICNativeTransportError::Code code) {
    // terminate keeps only the first code it is given, so repeated calls are harmless.
    if (const auto connection = connection_.lock()) {
        connection->state()->terminate(code);
    }
}

}  // namespace kestrand
