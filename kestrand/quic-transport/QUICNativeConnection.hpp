#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrand/quic-transport/PulledWindowDatagramAdmission.hpp"
#include "kestrand/quic-transport/QUICDirectAdmissionPhase.hpp"
#include "kestrand/quic-transport/QUICNativeConnectionState.hpp"
#include "kestrand/quic-transport/QUICNativeFirstStreamAdmission.hpp"
#include "kestrand/quic-transport/QUICNativeInboundStreamQueue.hpp"
#include "kestrand/quic-transport/QUICNativeListener.hpp"
#include "kestrand/quic-transport/QUICNativePathRecovery.hpp"
#include "kestrand/quic-transport/QUICTransferStreamTransport.hpp"
#include "kestrand/quic-transport/SessionByteTransport.hpp"
#include "olvista/core/ProtocolClock.hpp"
#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICStreamHeader.hpp"
#include "platform/crypto/SecureBytes.hpp"
#include "platform/quic/QuicConnection.hpp"
#include "platform/quic/QuicListener.hpp"
#include "platform/quic/QuicOptions.hpp"
#include "platform/quic/TlsIdentity.hpp"

namespace kestrand {

// The host's object for one accepted QUIC connection: its life from start to clean-up, readiness
// within a deadline, path recovery, the client's first streams (direct admission, then the
// interactive stream), later streams routed by their header, outbound streams and datagrams. Every
// member runs on the connection's executor; the platform's state and path handlers touch only the
// lock-guarded state, the path recovery and the remote host.
class QUICNativeConnection : public std::enable_shared_from_this<QUICNativeConnection> {
public:
    using Body = std::function<asio::awaitable<void>()>;
    using StreamHandler = std::function<asio::awaitable<void>(olvista::QUICStreamHeader, QUICTransferStream)>;
    using AdmissionAnswer = std::function<asio::awaitable<std::optional<QUICDirectAdmissionReply>>(
        QUICDirectAdmissionPrefix, const platform::SecureBytes&)>;
    using InteractiveHandler =
        std::function<asio::awaitable<void>(olvista::UUID, std::shared_ptr<SessionByteTransport>)>;

    struct Configuration {
        olvista::ProtocolClock clock;
        std::chrono::nanoseconds readyTimeout;
        std::optional<std::chrono::milliseconds> keepalive;
        std::function<bool()> authorityIsCurrent;
        std::function<bool(const platform::NetPath&)> pathPolicy;
        std::function<bool()> peerAuthenticationFailed;
    };

    // The largest datagram accepted or reported (the datagram frame option).
    static constexpr std::size_t maximumDatagramByteCount_ = 1'200;
    static constexpr std::chrono::seconds pathRecoveryWindow{5};

    static std::shared_ptr<QUICNativeConnection> make(asio::any_io_executor executor,
                                                      std::shared_ptr<platform::QuicConnection> connection,
                                                      olvista::UUID sessionIdentifier,
                                                      Configuration configuration);
    ~QUICNativeConnection();

    // The QUIC options of every listener.
    static platform::QuicOptions makeQUICOptions();
    // 32 bytes of TLS 1.3 exporter output; nothing for another TLS version, accepted early data, or
    // no secret.
    static std::optional<platform::SecureBytes> exportKeyingMaterial(
        const platform::QuicConnection& connection, std::string_view label,
        std::span<const std::uint8_t> context);
    // A cancellation, or the transport's or session's cancelled or closed.
    static bool isOrderlyClosure(const std::exception_ptr& error);

    // Lifecycle.
    asio::awaitable<void> start(Body body);
    asio::awaitable<void> waitUntilReady();
    void ensureUsable();

    // Handlers of peer-opened streams, and the local role they fix.
    void setTransferHandler(olvista::QUICStreamOpener localRole, StreamHandler handler);
    void setMediaHandler(olvista::QUICStreamOpener localRole, StreamHandler handler);
    void setPriorityHandler(olvista::QUICStreamOpener localRole, StreamHandler handler);

    // Outbound streams.
    asio::awaitable<QUICTransferStream> openTransferStream(olvista::QUICStreamHeader header);
    asio::awaitable<QUICTransferStream> openMediaStream(olvista::QUICStreamHeader header);
    asio::awaitable<QUICTransferStream> openPriorityStream(olvista::QUICStreamHeader header);

    // The first streams of a direct connection, then every later stream, for the connection's life.
    asio::awaitable<void> waitForFirstStream(AdmissionAnswer answer, InteractiveHandler onInteractive);

    // Datagrams.
    asio::awaitable<platform::DatagramFlow*> datagramFlow();
    asio::awaitable<std::size_t> maximumDatagramByteCount();
    asio::awaitable<void> sendDatagram(std::vector<std::uint8_t> bytes);
    std::unique_ptr<PulledWindowDatagramAdmission> registerPulledWindowDatagramSender();

    // Parts of the first-stream serving, usable on their own.
    QUICDirectStreamClaim claimInboundStream();
    asio::awaitable<void> answerAdmissionStream(std::shared_ptr<platform::QuicStream> stream,
                                                std::shared_ptr<QUICNativeFirstStreamAdmission> firstStream,
                                                AdmissionAnswer answer);
    platform::SecureBytes admissionExporter(const olvista::UUID& requestIdentifier);
    asio::awaitable<std::pair<olvista::UUID, std::shared_ptr<SessionByteTransport>>> readAdmissionPrefix(
        std::shared_ptr<platform::QuicStream> stream, std::optional<olvista::UUID> expectedSessionIdentifier);
    asio::awaitable<void> acceptInboundStream(std::shared_ptr<platform::QuicStream> stream);

    // What other objects read.
    const std::shared_ptr<QUICNativeConnectionState>& state() const { return state_; }
    const olvista::UUID& sessionIdentifier() const { return sessionIdentifier_; }
    std::optional<std::string> remoteHost() const;
    const std::optional<platform::SecureBytes>& exporterBytes() const { return exporterBytes_; }
    bool hasConnection() const { return connection_ != nullptr; }
    const QUICDirectAdmissionPhase& directAdmissionPhase() const { return directAdmissionPhase_; }
    // The steps of the client's direct admission, on the connection's clock: when its request had
    // been read in full, and when it was answered. The handler hears of each step as it happens (the
    // listener keeps a slot for a connection whose admission is under way).
    std::optional<std::uint64_t> admissionRequestReadAt() const { return admissionRequestReadAt_; }
    std::optional<std::uint64_t> admissionAnsweredAt() const { return admissionAnsweredAt_; }
    // Its admission was answered with a refusal of the host's own policy.
    bool admissionRefusedByHost() const { return admissionRefusedByHost_; }
    void onAdmissionProgress(std::function<void()> handler) {
        admissionProgressHandler_ = std::move(handler);
    }
    std::size_t activeStreamTaskCount() const { return streamTasks_.size(); }

private:
    QUICNativeConnection(asio::any_io_executor executor, std::shared_ptr<platform::QuicConnection> connection,
                         olvista::UUID sessionIdentifier, Configuration configuration);

    struct RemoteHost {
        mutable std::mutex mutex;
        std::optional<std::string> value;
    };

    void installHandlers();
    asio::awaitable<void> runPhase(Body body);
    asio::awaitable<void> pump();
    void setHandler(olvista::QUICStreamOpener localRole, StreamHandler& slot, StreamHandler handler);
    asio::awaitable<QUICTransferStream> openStream(QUICNativeConnectionState::StreamIdentifier registration,
                                                   bool sendsWithoutBulkAdmission);
    void requireReadyForStreams(bool forDatagrams);
    static asio::awaitable<void> handleArrivalOf(std::weak_ptr<QUICNativeConnection> weak,
                                                 std::shared_ptr<platform::QuicStream> stream,
                                                 std::shared_ptr<QUICNativeFirstStreamAdmission> first,
                                                 std::shared_ptr<QUICNativeFirstStreamAdmission> second,
                                                 AdmissionAnswer answer, InteractiveHandler onInteractive);
    asio::awaitable<void> handleFirstStream(std::shared_ptr<platform::QuicStream> stream,
                                            std::shared_ptr<QUICNativeFirstStreamAdmission> first,
                                            std::shared_ptr<QUICNativeFirstStreamAdmission> second,
                                            AdmissionAnswer answer, InteractiveHandler onInteractive);
    std::shared_ptr<SessionByteTransport> makeInteractiveTransport(
        std::shared_ptr<platform::QuicStream> stream,
        QUICNativeConnectionState::StreamIdentifier registration, std::vector<std::uint8_t> initialBytes,
        std::function<void()> onClose);
    // The handler of a later stream by its header, or the error that refuses it.
    StreamHandler handlerForInbound(const olvista::QUICStreamHeader& header) const;
    QUICTransferStream makeTransferStream(std::shared_ptr<platform::QuicStream> stream,
                                          QUICNativeConnectionState::StreamIdentifier registration,
                                          bool releasesStreamOnRelease, bool sendsWithoutBulkAdmission);
    bool pathIsCurrent() const;
    // 32 bytes of exporter output under `label` with the identifier as context; nothing when the
    // connection is gone or cannot export.
    std::optional<platform::SecureBytes> deriveExporter(std::string_view label,
                                                        const olvista::UUID& identifier) const;
    asio::awaitable<platform::DatagramFlow*> loadDatagramFlow();
    std::size_t usableDatagramSize() const;
    // The usable size as last known, asked again of the flow when a refresh was requested.
    std::size_t refreshedUsableDatagramSize();
    void record(QUICNativeTransportError::Code code) { state_->terminate(code); }
    void noteAdmissionStep(std::optional<std::uint64_t>& step);

    asio::any_io_executor executor_;
    std::shared_ptr<platform::QuicConnection> connection_;
    olvista::UUID sessionIdentifier_;
    std::shared_ptr<RemoteHost> remoteHost_ = std::make_shared<RemoteHost>();
    Configuration configuration_;
    std::shared_ptr<QUICNativeConnectionState> state_ = QUICNativeConnectionState::make();
    std::shared_ptr<QUICNativeInboundStreamQueue<std::shared_ptr<platform::QuicStream>>> inboundStreamQueue_ =
        QUICNativeInboundStreamQueue<std::shared_ptr<platform::QuicStream>>::make();
    std::shared_ptr<QUICNativePathRecovery> pathRecovery_;
    std::optional<platform::SecureBytes> exporterBytes_;
    std::optional<platform::SecureBytes> admissionExporterBytes_;
    QUICDirectAdmissionPhase directAdmissionPhase_;
    std::optional<std::uint64_t> admissionRequestReadAt_;
    std::optional<std::uint64_t> admissionAnsweredAt_;
    bool admissionRefusedByHost_ = false;
    std::function<void()> admissionProgressHandler_;
    bool didRun_ = false;
    bool interactiveStreamWasOpened_ = false;
    platform::DatagramFlow* datagramFlow_ = nullptr;
    std::optional<std::size_t> usableDatagramByteCount_;
    std::optional<olvista::QUICStreamOpener> localRole_;
    StreamHandler transferHandler_;
    StreamHandler mediaHandler_;
    StreamHandler priorityHandler_;
    // Per-stream handling tasks of the dispatcher, by arrival.
    std::map<std::uint64_t, platform::Task<void>> streamTasks_;
};

}  // namespace kestrand
