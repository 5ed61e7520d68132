#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/async/AsyncQueue.hpp"
#include "platform/crypto/SecureBytes.hpp"
#include "platform/network/NetError.hpp"
#include "platform/network/NetPath.hpp"
#include "platform/quic/DatagramFlow.hpp"
#include "platform/quic/QuicOptions.hpp"
#include "platform/quic/QuicStream.hpp"
#include "platform/quic/UdpEndpoint.hpp"

namespace platform {

class InterfaceTable;
class QuicListener;

// The largest DATAGRAM payload n with 1 (frame type) + varint length of n + n <= limit.
std::size_t fitDatagramPayload(std::uint64_t limit);

// One QUIC connection over UDP with TLS 1.3, in the client role (`connect`) or the server role
// (handed out unstarted by a QuicListener). Not thread-safe: every call and every handler runs on
// the connection's executor.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
public:
    struct State {
        enum class Kind { setup, preparing, waiting, ready, failed, cancelled };
        Kind kind = Kind::setup;
        std::optional<NetError> error;
    };
    // A server connection's proof that its client received a Retry at its address: the client's
    // destination connection ID before the Retry, and the token it came back with.
    struct ValidatedAddress {
        ngtcp2_cid originalDestination{};
        std::vector<std::uint8_t> token;
        // How long the client took to come back after the Retry.
        std::chrono::nanoseconds retryRoundTrip{0};
    };
    // How far the peer has brought its first stream. Only what the peer could not have sent without
    // taking part counts: a datagram sent again (by the peer or by anyone who saw it), bytes the peer
    // already delivered, and packets that do not decrypt change nothing.
    struct InboundProgress {
        // Bytes of the peer's first bidirectional stream (stream 0 when this is the server, 1 for a
        // client) received in order from its start; bytes received again add nothing.
        std::uint64_t firstStreamBytes = 0;
        // The peer ended that stream (FIN) after those bytes.
        bool firstStreamFinished = false;

        bool operator==(const InboundProgress&) const = default;
    };
    // How much of the peer's first stream `firstStreamHead` keeps.
    static constexpr std::size_t firstStreamHeadCapacity = 64;

    // How the peer closed the connection, when it did.
    struct PeerClose {
        bool isApplication = false;
        std::uint64_t code = 0;
        std::string reason;
    };

    // Creates a client connection to `remote`; it starts with `start()`. Throws NetError.
    static std::shared_ptr<QuicConnection> connect(const asio::any_io_executor& executor,
                                                   const asio::ip::udp::endpoint& remote,
                                                   ClientParameters parameters);

    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // Handlers are called on the executor after the change, never from inside the QUIC library.
    void onStateUpdate(std::function<void(const State&)> handler);
    void onPathUpdate(std::function<void(const NetPath&)> handler);

    // Begins the handshake. A server connection that is never started is refused when its
    // listener's handler returns.
    void start();
    bool isStarted() const { return started_; }

    // Closes with an application error code (CONNECTION_CLOSE); the state becomes cancelled.
    void cancel(std::uint64_t applicationCode = 0, std::string reason = {});

    const State& state() const { return state_; }
    // Waits until ready; throws the failure (or ECANCELED) otherwise.
    asio::awaitable<void> ready();

    std::optional<std::string> negotiatedAlpn() const { return alpn_; }
    // 0x0304 for TLS 1.3, once ready.
    std::optional<std::uint16_t> negotiatedTlsVersion() const { return tlsVersion_; }
    bool earlyDataAccepted() const;
    // The TLS 1.3 exporter (RFC 8446, 7.5); nothing before the handshake is complete.
    std::optional<SecureBytes> exportKeyingMaterial(std::string_view label,
                                                    std::span<const std::uint8_t> context,
                                                    std::size_t length) const;

    std::optional<asio::ip::udp::endpoint> remoteEndpoint() const;
    std::optional<NetPath> currentPath() const;
    // Re-reads the interfaces (after a change): a ready connection whose ingress interface is gone
    // (down, or without its link) turns waiting with ENETDOWN, and ready again when it comes back;
    // the path handler hears of both.
    void interfacesChanged();
    std::optional<PeerClose> peerClose() const { return peerClose_; }
    InboundProgress progress() const { return progress_; }
    // The first `count` (at most firstStreamHeadCapacity) bytes of the peer's first stream, as far
    // as they have arrived, whether or not anyone read them yet: a listener can look at the head of
    // a request before the stream is handed on.
    std::vector<std::uint8_t> firstStreamHead(std::size_t count) const;
    // Called on the executor, never from inside the QUIC library, after `progress()` changed;
    // changes that come together are reported once.
    void onProgress(std::function<void()> handler);
    // Stream bytes the peer has sent so far on all streams, read or not.
    std::uint64_t streamBytesReceived() const { return streamBytesReceived_; }
    // Datagrams the QUIC library took in without error: duplicates and packets that do not decrypt
    // included, so they show only that something arrives (see `progress` for the peer's own work).
    std::uint64_t packetsReceived() const { return packetsReceived_; }
    // The path's smoothed round-trip time as the connection has measured it (its initial estimate
    // before any sample); zero before the connection started.
    std::chrono::nanoseconds smoothedRoundTrip() const;

    void setKeepAlive(std::chrono::milliseconds interval);

    // The next stream the peer opened; nullptr once the connection ended in order (cancel).
    asio::awaitable<std::shared_ptr<QuicStream>> acceptStream();
    // Opens a stream, waiting for stream credit when the peer's limit is reached.
    asio::awaitable<std::shared_ptr<QuicStream>> openStream(bool bidirectional);
    // Made on first use: a connection whose application never asks for datagrams (a handshake that
    // never finishes, say) keeps no queues for them.
    DatagramFlow& datagrams();

    bool isServer() const { return server_; }
    // A server connection whose client proved its address with a Retry token.
    bool addressIsValidated() const { return validatedAddress_.has_value(); }
    // How long its client took to come back after the Retry, for a connection whose address was
    // validated: a round trip of its path at least, or longer if the client chose to wait.
    std::optional<std::chrono::nanoseconds> retryRoundTrip() const {
        return validatedAddress_ ? std::optional(validatedAddress_->retryRoundTrip) : std::nullopt;
    }
    bool isTerminal() const {
        return state_.kind == State::Kind::failed || state_.kind == State::Kind::cancelled;
    }

    // Used by the UDP endpoint and the listener.
    void receivePacket(const UdpPacket& packet);

private:
    friend class QuicListener;
    friend class QuicStream;
    friend class DatagramFlow;

    struct Pending {
        ngtcp2_pkt_hd header{};
        std::vector<UdpPacket> packets;
    };

    QuicConnection(const asio::any_io_executor& executor, std::shared_ptr<UdpEndpoint> endpoint, bool server);

    // Server role: made by the listener from a client's first Initial.
    static std::shared_ptr<QuicConnection> accept(const asio::any_io_executor& executor,
                                                  std::shared_ptr<UdpEndpoint> endpoint,
                                                  const ngtcp2_pkt_hd& header, const UdpPacket& first,
                                                  const ListenerParameters& parameters,
                                                  std::shared_ptr<InterfaceTable> interfaces,
                                                  std::optional<ValidatedAddress> validatedAddress);
    // Server role: answers the client's Initial with CONNECTION_REFUSED (or, as its listener says,
    // nothing) without keeping state.
    void refuse();

    void startClient();
    void startServer();
    void setupTls(bool server);
    void fillSettings(ngtcp2_settings& settings, ngtcp2_transport_params& params);
    void readPacket(const UdpPacket& packet);
    void schedulePackets();
    void writePackets();
    void sendBuffer(const ngtcp2_path& path, std::span<const std::uint8_t> bytes);
    void armTimer();
    void cancelTimer();
    // Writes one datagram into a packet at once when nothing is queued before it; false when it
    // must wait in the queue (congestion, or the connection cannot write now).
    bool writeDatagramDirectly(std::span<const std::uint8_t> bytes);
    void onTimer();
    void handleLibraryError(int error);
    void closeLocally(const ngtcp2_connection_close_error& reason);
    void enterDraining();
    void terminate(State::Kind kind, std::optional<NetError> error);
    void setState(State::Kind kind, std::optional<NetError> error = std::nullopt);
    void finishHandshake();
    // Brings a datagram flow made after the fact up to the connection's state.
    void settleDatagrams();
    AsyncQueue<std::shared_ptr<QuicStream>>& inboundStreams();
    void noteProgress();
    std::int64_t firstPeerStream() const { return server_ ? 0 : 1; }
    void releaseStreamCredit(QuicStream& stream, std::size_t consumed);
    void discardUnreadBytes(QuicStream& stream);
    bool writeDatagrams(ngtcp2_path_storage& ps, std::span<std::uint8_t> buffer, ngtcp2_tstamp ts,
                        bool& sent);
    void retireConnectionIds();
    std::exception_ptr terminalError() const;
    std::shared_ptr<QuicStream> makeStream(std::int64_t id);

    // ngtcp2 callbacks.
    static int onHandshakeCompleted(ngtcp2_conn*, void* user);
    static int onRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                const std::uint8_t* data, std::size_t length, void* user, void* streamUser);
    static int onAckedStreamDataOffset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                       std::uint64_t length, void* user, void* streamUser);
    static int onStreamOpen(ngtcp2_conn*, std::int64_t id, void* user);
    static int onStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* user, void* streamUser);
    static int onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t finalSize, std::uint64_t code,
                             void* user, void* streamUser);
    static int onExtendMaxLocalStreams(ngtcp2_conn*, std::uint64_t maxStreams, void* user);
    static int onExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t maxData, void* user,
                                     void* streamUser);
    static void onRand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*);
    static int onGetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                    void* user);
    static int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
    static int onRecvDatagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t length,
                              void* user);
    static int onPathValidation(ngtcp2_conn*, std::uint32_t flags, const ngtcp2_path* path,
                                ngtcp2_path_validation_result result, void* user);
    static ngtcp2_conn* getConnection(ngtcp2_crypto_conn_ref* ref);
    static ngtcp2_callbacks makeCallbacks(bool server);
    static int verifyPeerCertificate(gnutls_session_t session);
    static int checkAlpnHook(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                             const gnutls_datum_t* message);

    asio::any_io_executor executor_;
    std::shared_ptr<UdpEndpoint> endpoint_;
    bool server_;
    bool started_ = false;
    QuicOptions options_;
    // Client role only.
    std::unique_ptr<ClientParameters> client_;
    std::shared_ptr<const TlsIdentity> identity_;
    std::shared_ptr<InterfaceTable> interfaces_;

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    gnutls_certificate_credentials_t clientCredentials_ = nullptr;
    ngtcp2_crypto_conn_ref connRef_{};
    std::array<std::uint8_t, 32> statelessResetSecret_{};

    // The current path: the addresses and the interface the last packet arrived on.
    sockaddr_storage local_{};
    socklen_t localLength_ = 0;
    sockaddr_storage remote_{};
    socklen_t remoteLength_ = 0;
    std::uint32_t interfaceIndex_ = 0;

    Pending pending_;
    std::optional<ValidatedAddress> validatedAddress_;
    // Server role: its refusal sends the client nothing (ListenerParameters::turnAway).
    bool refusesSilently_ = false;
    std::vector<std::vector<std::uint8_t>> connectionIds_;

    State state_;
    std::function<void(const State&)> stateHandler_;
    std::function<void(const NetPath&)> pathHandler_;
    std::vector<std::shared_ptr<Waiter<void>>> readyWaiters_;
    bool handshakeCompleted_ = false;
    // The application has been told (the state went ready once).
    bool handshakeReported_ = false;
    // Pacing has begun (the first write after the handshake).
    bool pacingStarted_ = false;
    std::optional<std::string> alpn_;
    std::optional<std::uint16_t> tlsVersion_;
    std::optional<PeerClose> peerClose_;
    std::uint64_t streamBytesReceived_ = 0;
    std::uint64_t packetsReceived_ = 0;
    InboundProgress progress_;
    std::array<std::uint8_t, firstStreamHeadCapacity> firstStreamHead_{};
    std::function<void()> progressHandler_;
    bool progressPosted_ = false;
    // Server role: the listener to tell when the connection is refused before it started.
    std::weak_ptr<QuicListener> listener_;
    std::optional<std::chrono::milliseconds> keepAlive_;

    std::map<std::int64_t, std::shared_ptr<QuicStream>> streams_;
    // Made on first use, like the datagram flow.
    std::unique_ptr<AsyncQueue<std::shared_ptr<QuicStream>>> inbound_;
    std::vector<std::shared_ptr<Waiter<void>>> streamCreditWaiters_;
    std::unique_ptr<DatagramFlow> datagrams_;

    asio::steady_timer timer_;
    bool timerArmed_ = false;
    bool expiryPosted_ = false;
    std::chrono::steady_clock::time_point timerDeadline_{};
    std::uint64_t timerGeneration_ = 0;
    bool writeScheduled_ = false;
    bool inLibrary_ = false;
    // Closing or draining: the close packet to repeat, and when the state is dropped.
    bool closing_ = false;
    bool draining_ = false;
    std::vector<std::uint8_t> closePacket_;
    std::chrono::steady_clock::time_point closingEnds_{};
    std::uint64_t datagramId_ = 0;
};

}  // namespace platform
