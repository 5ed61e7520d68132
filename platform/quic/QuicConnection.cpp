/*
 * Runs one QUIC connection over a UDP endpoint by pairing an ngtcp2 connection with a GnuTLS
 * session, either as a client (connect, then start) or as a server (accept buffers the first
 * Initials, then start or refuse). Datagrams come in through receivePacket and go to the library
 * in readPacket. The library's callbacks record stream bytes, acknowledgments, stream opens and
 * closes, connection IDs and QUIC datagrams straight into the connection and its streams. Writes
 * are batched by schedulePackets into writePackets, which sends queued datagrams first and then
 * stream data round robin through the endpoint. One steady timer, or a deferred handler for
 * expiries that are due at once, drives the library's timeouts and the closing period. State, path
 * and progress reach the handlers through posted handlers holding weak references, and terminate
 * settles every waiter, stream and queue exactly once.
 */
#include "platform/quic/QuicConnection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <cstring>

#include "platform/network/InterfaceTable.hpp"
#include "platform/quic/QuicConnectionMemory.hpp"
#include "platform/quic/QuicListener.hpp"
#include "platform/quic/TlsIdentity.hpp"
#include "platform/quic/TlsPriorities.hpp"

namespace platform {
namespace {

// Caps what an unstarted server connection holds in pending_.packets: the packet from accept plus
// up to seven more from receivePacket, so eight in all; later ones are dropped.
constexpr std::size_t maximumBufferedInitialPackets = 8;
// writePackets sends at most this many packets per call, then reschedules itself so other handlers
// on the executor get a turn in between.
constexpr int maximumPacketsPerBurst = 64;
// What one write may fill: the library's largest packet (its default, which PMTUD probes up to). A
// buffer on the stack of each write rather than one kept by every connection: the endpoint copies
// what it sends.
constexpr std::size_t maximumPacketSize = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
using PacketBuffer = std::array<std::uint8_t, maximumPacketSize>;
// Expiries closer than this are handled by a posted handler rather than the timer.
constexpr auto nearExpiry = std::chrono::microseconds(50);

// Library timestamps are steady_clock nanoseconds since its epoch; armTimer turns ngtcp2's expiry
// back into a steady_clock time_point on the same basis, so both must read the same clock.
ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Source of every random value here: connection IDs, the stateless reset secret and the library's
// rand callback.
void randomBytes(std::uint8_t* out, std::size_t length) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, length) != 0) {
        std::abort();  // no randomness: nothing this layer does would be safe
    }
}

// Waiters, queues and datagram flows take failures as exception_ptr; this wraps a NetError for
// them.
std::exception_ptr errorPtr(const NetError& error) {
    return std::make_exception_ptr(error);
}

// An applicationCode of -1 means the error carries no QUIC application error code.
NetError posixError(int code, std::string detail, std::int64_t applicationCode = -1) {
    return NetError(NetError::Domain::posix, code, std::move(detail), applicationCode);
}

}  // namespace

// The largest n with 1 (frame type) + varint length of n + n <= limit.
std::size_t fitDatagramPayload(std::uint64_t limit) {
    // A limit of 2 or less leaves no room for a payload byte after the type byte and a length
    // field.
    if (limit <= 2) {
        return 0;
    }
    // Tries the shortest length-field encoding first and keeps the first n that its field can
    // hold. For example, with limit 66 the 1-byte field gives n = 64, above 63, so the 2-byte
    // field gives 63, and 1 + 2 + 63 = 66.
    for (std::uint64_t lengthField : {1u, 2u, 4u, 8u}) {
        if (limit < 1 + lengthField) {
            return 0;
        }
        const std::uint64_t n = limit - 1 - lengthField;
        // The caps are the largest values a 1-, 2- or 4-byte QUIC variable-length integer can
        // hold; the 8-byte case takes any n.
        const std::uint64_t maxForField = lengthField == 1   ? 63
                                          : lengthField == 2 ? 16383
                                          : lengthField == 4 ? 1073741823
                                                             : ~0ull;
        if (n <= maxForField) {
            return static_cast<std::size_t>(n);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Construction

QuicConnection::QuicConnection(const asio::any_io_executor& executor, std::shared_ptr<UdpEndpoint> endpoint,
                               bool server)
    : executor_(executor), endpoint_(std::move(endpoint)), server_(server), timer_(executor) {
    // connRef_ is what the ngtcp2 crypto helpers reach from the GnuTLS session (setupTls stores
    // its address as the session pointer); get_conn returns conn_ and user_data returns this
    // object to the static TLS callbacks.
    connRef_.get_conn = &QuicConnection::getConnection;
    connRef_.user_data = this;
    // Per-connection secret from which onGetNewConnectionId derives the stateless reset token of
    // each new connection ID.
    randomBytes(statelessResetSecret_.data(), statelessResetSecret_.size());
}

// Creates a client connection bound to its own new endpoint and records the path it will use. No
// packet is sent until start, which builds the library connection and writes the first Initial.
std::shared_ptr<QuicConnection> QuicConnection::connect(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& remote,
                                                        ClientParameters parameters) {
    // verifyPeerCertificate calls this check on every handshake, so a client without one is
    // rejected before any socket is opened.
    if (!parameters.verifyPeer) {
        throw NetError(NetError::Domain::tls, GNUTLS_E_CERTIFICATE_ERROR,
                       "a client needs a certificate check");
    }
    // Without an explicit local address the socket binds to the wildcard address of the remote's
    // family.
    auto bound = remote.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                          : asio::ip::address(asio::ip::address_v4::any());
    if (parameters.localAddress) {
        std::error_code error;
        bound = asio::ip::make_address(*parameters.localAddress, error);
        // A local address that does not parse, or whose family differs from the remote's, throws
        // EINVAL.
        if (error || bound.is_v6() != remote.address().is_v6()) {
            throw NetError(NetError::Domain::posix, EINVAL, "the local address does not suit the remote one");
        }
    }
    // Port 0 lets the system pick a free port; endpoint->port() reports the one chosen.
    auto endpoint = UdpEndpoint::open(executor, bound, 0);
    std::shared_ptr<QuicConnection> connection(new QuicConnection(executor, endpoint, false));
    connection->options_ = parameters.quic;
    connection->client_ = std::make_unique<ClientParameters>(std::move(parameters));
    // remote_ and local_ are raw sockaddr storage so ngtcp2_path can point at them directly in
    // startClient.
    std::memcpy(&connection->remote_, remote.data(), remote.size());
    connection->remoteLength_ = static_cast<socklen_t>(remote.size());
    // The local address of the route to the server: the path ngtcp2 sees must be the real one.
    asio::ip::udp::endpoint local(bound, endpoint->port());
    // With a wildcard bind, a throwaway UDP socket is connected to the server so the system
    // chooses the route; its local address is the real source address. Connecting a UDP socket
    // sends nothing, and only the port is taken from the real endpoint.
    if (bound.is_unspecified()) {
        asio::ip::udp::socket probe(executor, remote.protocol());
        probe.connect(remote);
        local = probe.local_endpoint();
        local.port(endpoint->port());
    }
    std::memcpy(&connection->local_, local.data(), local.size());
    connection->localLength_ = static_cast<socklen_t>(local.size());
    // Hands the connection to its own endpoint; the endpoint is closed again when the connection
    // ends or is destroyed.
    endpoint->setSoleConnection(connection);
    return connection;
}

// Creates a server connection for a client's first Initial. The library connection is not built
// yet: the header and packet are kept in pending_ until start replays them, or refuse answers
// them.
std::shared_ptr<QuicConnection> QuicConnection::accept(const asio::any_io_executor& executor,
                                                       std::shared_ptr<UdpEndpoint> endpoint,
                                                       const ngtcp2_pkt_hd& header, const UdpPacket& first,
                                                       const ListenerParameters& parameters,
                                                       std::shared_ptr<InterfaceTable> interfaces,
                                                       std::optional<ValidatedAddress> validatedAddress) {
    std::shared_ptr<QuicConnection> connection(new QuicConnection(executor, std::move(endpoint), true));
    connection->options_ = parameters.quic;
    connection->identity_ = parameters.identity;
    // Decides in refuse whether the client is sent a CONNECTION_CLOSE or simply gets no answer.
    connection->refusesSilently_ = parameters.turnAway == TurnAway::silently;
    connection->interfaces_ = std::move(interfaces);
    connection->pending_.header = header;
    // The token points into the receive buffer, which is reused before `start`; a validated one was
    // copied by the listener.
    connection->pending_.header.token = {nullptr, 0};
    connection->validatedAddress_ = std::move(validatedAddress);
    // The first datagram is copied into pending_ and replayed into the library by startServer.
    connection->pending_.packets.push_back(first);
    // The path and interface come from the first datagram; readPacket replaces them with the
    // library's current path after each packet read.
    connection->local_ = first.local;
    connection->localLength_ = first.localLength;
    connection->remote_ = first.remote;
    connection->remoteLength_ = first.remoteLength;
    connection->interfaceIndex_ = first.interfaceIndex;
    // Retransmitted Initials of the same client reach this connection while it waits to start.
    connection->endpoint_->addRoute({header.dcid.data, header.dcid.datalen}, connection);
    // Recorded so retireConnectionIds and the destructor remove this route again; this ID is the
    // one the client chose.
    connection->connectionIds_.emplace_back(header.dcid.data, header.dcid.data + header.dcid.datalen);
    return connection;
}

// Removes whatever routes are still recorded; terminate or the end of the closing period may
// already have emptied connectionIds_. Only a client closes its endpoint, because connect opened
// it; a server's endpoint is passed in by accept.
QuicConnection::~QuicConnection() {
    for (const auto& id : connectionIds_) {
        endpoint_->removeRoute(id);
    }
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
    }
    if (tls_ != nullptr) {
        gnutls_deinit(tls_);
    }
    if (clientCredentials_ != nullptr) {
        gnutls_certificate_free_credentials(clientCredentials_);
    }
    if (!server_) {
        endpoint_->close();
    }
}

// The handler is checked when setState runs and is called later from a posted handler, so one set
// before start also hears of the preparing state.
void QuicConnection::onStateUpdate(std::function<void(const State&)> handler) {
    stateHandler_ = std::move(handler);
}
void QuicConnection::onPathUpdate(std::function<void(const NetPath&)> handler) {
    pathHandler_ = std::move(handler);
}
void QuicConnection::onProgress(std::function<void()> handler) {
    progressHandler_ = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// Setup

void QuicConnection::fillSettings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    // Starts from the library defaults and overrides only what QuicOptions controls.
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // Options are in milliseconds and the library counts nanoseconds; for example, 10000 ms
    // becomes 10,000,000,000.
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(options_.handshakeTimeout.count()) * NGTCP2_MILLISECONDS;
    // No window auto-tuning: the windows stay exactly as configured.
    settings.max_window = 0;
    settings.max_stream_window = 0;
    // No context is needed: onRand ignores it and takes its bytes from GnuTLS.
    settings.rand_ctx.native_handle = nullptr;

    ngtcp2_transport_params_default(&params);
    // These transport parameters are what the peer is told it may use; flow-control credit is
    // handed back later by releaseStreamCredit and discardUnreadBytes.
    params.initial_max_streams_bidi = options_.initialMaxBidirectionalStreams;
    params.initial_max_streams_uni = options_.initialMaxUnidirectionalStreams;
    params.initial_max_data = options_.initialMaxData;
    params.initial_max_stream_data_bidi_local = options_.initialMaxStreamDataBidirectionalLocal;
    params.initial_max_stream_data_bidi_remote = options_.initialMaxStreamDataBidirectionalRemote;
    params.initial_max_stream_data_uni = options_.initialMaxStreamDataUnidirectional;
    params.max_datagram_frame_size = options_.maxDatagramFrameSize;
    // An unset idle timeout falls back to QuicOptions::defaultIdleTimeout.
    const auto idle = options_.idleTimeout.value_or(QuicOptions::defaultIdleTimeout);
    params.max_idle_timeout = static_cast<ngtcp2_duration>(idle.count()) * NGTCP2_MILLISECONDS;
}

// Builds the GnuTLS session and attaches it to conn_, so it must run after the library connection
// exists. Every failure throws a NetError in the TLS domain, which start turns into the failed
// state.
void QuicConnection::setupTls(bool server) {
    auto fail = [](int rc, const char* what) { throw NetError(NetError::Domain::tls, rc, what); };
    // A server sends no session ticket on its own; neither side uses the EndOfEarlyData message,
    // which QUIC leaves out.
    int rc =
        gnutls_init(&tls_, server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                  : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA));
    if (rc != 0) {
        fail(rc, "gnutls_init");
    }
    if ((rc = gnutls_priority_set(tls_, quicTlsPriorities())) != 0) {
        fail(rc, "gnutls_priority_set");
    }
    // The ngtcp2 crypto helpers install the hooks that carry handshake bytes between GnuTLS and
    // the QUIC connection.
    rc = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                : ngtcp2_crypto_gnutls_configure_client_session(tls_);
    if (rc != 0) {
        fail(rc, "configure session");
    }
    // Every static TLS callback below casts this pointer back to connRef_ and through its
    // user_data to the connection.
    gnutls_session_set_ptr(tls_, &connRef_);
    if (server) {
        // The server presents identity_'s certificate and does not ask the client for one.
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, identity_->credentials());
        gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_IGNORE);
        // Runs after the ClientHello is processed and fails the handshake when the selected
        // protocol is not in options_.alpn.
        gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                           checkAlpnHook);
    } else {
        // The client allocates its own credentials object, which the destructor frees; the peer's
        // certificate is judged by verifyPeerCertificate.
        if ((rc = gnutls_certificate_allocate_credentials(&clientCredentials_)) != 0) {
            fail(rc, "credentials");
        }
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, clientCredentials_);
        gnutls_session_set_verify_function(tls_, verifyPeerCertificate);
        // Server name indication is sent only when a server name was given.
        if (client_->serverName) {
            gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, client_->serverName->data(),
                                   client_->serverName->size());
        }
    }
    // The datums point at the strings held in options_.alpn; the const_cast only satisfies the
    // datum type.
    std::vector<gnutls_datum_t> protocols;
    for (const auto& name : options_.alpn) {
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                             static_cast<unsigned>(name.size())});
    }
    // With mandatory ALPN the handshake fails when no protocol is shared; on a server, its own
    // order of preference wins.
    const unsigned flags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    if ((rc = gnutls_alpn_set_protocols(tls_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                        flags)) != 0) {
        fail(rc, "alpn");
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

// Safe to call more than once: only the first call on a connection that has not ended does
// anything. Setup failures end in the failed state instead of being thrown to the caller.
void QuicConnection::start() {
    if (started_ || isTerminal()) {
        return;
    }
    started_ = true;
    setState(State::Kind::preparing);
    try {
        if (server_) {
            startServer();
        } else {
            startClient();
        }
    } catch (const NetError& error) {
        terminate(State::Kind::failed, error);
        return;
    }
    // An interval given through setKeepAlive before start (stored while conn_ was still null)
    // takes precedence over the one in the options.
    if (keepAlive_) {
        setKeepAlive(*keepAlive_);
    } else if (options_.keepAlive) {
        setKeepAlive(*options_.keepAlive);
    }
}

// The client picks both its first destination ID and its own ID at random, each of the endpoint's
// connection ID length.
void QuicConnection::startClient() {
    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    dcid.datalen = UdpEndpoint::connectionIdLength;
    scid.datalen = UdpEndpoint::connectionIdLength;
    randomBytes(dcid.data, dcid.datalen);
    randomBytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fillSettings(settings, params);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLength_},
                     {reinterpret_cast<sockaddr*>(&remote_), remoteLength_},
                     nullptr};
    const auto callbacks = makeCallbacks(false);
    // A null memory allocator makes ngtcp2 use its default one; this object is the user data every
    // callback receives.
    const int rc = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                          &settings, &params, nullptr, this);
    if (rc != 0) {
        throw NetError(NetError::Domain::quic, rc, ngtcp2_strerror(rc));
    }
    setupTls(false);
    // Receiving begins only now, when there is a library connection to read packets into.
    endpoint_->startReceiving();
    // The first Initial is written at once instead of being deferred.
    writePackets();
}

// Builds the server side of the library connection from the buffered first Initial, registers its
// own connection ID, then replays every buffered packet.
void QuicConnection::startServer() {
    const auto& header = pending_.header;
    ngtcp2_cid scid{};
    scid.datalen = UdpEndpoint::connectionIdLength;
    randomBytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fillSettings(settings, params);
    // The client checks that the server echoes the destination ID of its very first Initial.
    params.original_dcid = header.dcid;
    if (validatedAddress_) {
        // After a Retry the client checks both IDs against what it sent and what the Retry said;
        // the token also lifts the limit on what may be sent to an address not yet validated.
        params.original_dcid = validatedAddress_->originalDestination;
        // After a Retry, the Initial's destination ID is the source ID that the Retry packet
        // carried.
        params.retry_scid = header.dcid;
        params.retry_scid_present = 1;
        settings.token = {validatedAddress_->token.data(), validatedAddress_->token.size()};
    }
    const auto& first = pending_.packets.front();
    ngtcp2_path path{
        {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&first.local)), first.localLength},
        {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&first.remote)), first.remoteLength},
        nullptr};
    const auto callbacks = makeCallbacks(true);
    // The client's source ID becomes the destination of every packet sent to it; this connection's
    // library memory comes from QuicConnectionMemory.
    const int rc = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &callbacks,
                                          &settings, &params, QuicConnectionMemory::forConnections(), this);
    if (rc != 0) {
        throw NetError(NetError::Domain::quic, rc, ngtcp2_strerror(rc));
    }
    if (validatedAddress_) {
        // The library keeps a copy of its own, to check the Initials that follow against it.
        std::vector<std::uint8_t>().swap(validatedAddress_->token);
    }
    // The client switches to this new ID, so its later packets are routed here through it.
    endpoint_->addRoute({scid.data, scid.datalen}, weak_from_this());
    connectionIds_.emplace_back(scid.data, scid.data + scid.datalen);
    setupTls(true);
    // Moved out before replay; the clear is there because a moved-from vector is left in a valid
    // but unspecified state. A replayed packet can end the connection, and the loop then stops.
    auto packets = std::move(pending_.packets);
    pending_.packets.clear();
    for (const auto& packet : packets) {
        if (isTerminal()) {
            break;
        }
        readPacket(packet);
    }
    schedulePackets();
}

// Turns away a server connection that was never started. Unless the listener asked for silence,
// the client gets a CONNECTION_CLOSE with CONNECTION_REFUSED; either way the connection ends as
// cancelled and the listener is told.
void QuicConnection::refuse() {
    if (started_ || isTerminal()) {
        return;
    }
    const auto& header = pending_.header;
    // A silent refusal needs no buffer and writes nothing, so n is 0 and no packet is sent.
    std::vector<std::uint8_t> buffer(refusesSilently_ ? 0 : 1500);
    const auto n = refusesSilently_ ? 0
                                    : ngtcp2_crypto_write_connection_close(
                                          buffer.data(), buffer.size(), header.version, &header.scid,
                                          &header.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    // The reply goes back over the path of the first buffered datagram.
    if (n > 0 && !pending_.packets.empty()) {
        const auto& first = pending_.packets.front();
        endpoint_->send(reinterpret_cast<const sockaddr*>(&first.local), first.localLength,
                        reinterpret_cast<const sockaddr*>(&first.remote), first.remoteLength,
                        first.interfaceIndex, {buffer.data(), static_cast<std::size_t>(n)});
    }
    pending_.packets.clear();
    terminate(State::Kind::cancelled, posixError(ECONNREFUSED, "connection refused"));
    if (auto listener = listener_.lock()) {
        listener->refusedUnstarted(*this);
    }
}

// ---------------------------------------------------------------------------------------------
// State

void QuicConnection::setState(State::Kind kind, std::optional<NetError> error) {
    // The state is stored at once; the handler gets a snapshot in a posted handler, so it runs
    // outside library callbacks and sees each state that was set, in order.
    state_ = State{kind, std::move(error)};
    if (stateHandler_) {
        asio::post(executor_, [weak = weak_from_this(), snapshot = state_] {
            if (auto self = weak.lock(); self && self->stateHandler_) {
                self->stateHandler_(snapshot);
            }
        });
    }
}

// Returns once the handshake is done and the ALPN checked, or throws the terminal error if the
// connection has ended. Otherwise it parks a waiter that finishHandshake or interfacesChanged
// resumes and terminate fails.
asio::awaitable<void> QuicConnection::ready() {
    // Holds the connection alive while the coroutine is suspended.
    auto self = shared_from_this();
    if (state_.kind == State::Kind::ready) {
        co_return;
    }
    if (isTerminal()) {
        std::rethrow_exception(terminalError());
    }
    auto waiter = Waiter<void>::make();
    readyWaiters_.push_back(waiter);
    // Given to the waiter to take itself out of readyWaiters_ by address; it holds only a weak
    // reference, so it does nothing once the connection is gone.
    std::function<void()> remove = [weak = weak_from_this(), raw = waiter.get()] {
        if (auto s = weak.lock()) {
            std::erase_if(s->readyWaiters_, [raw](const auto& w) { return w.get() == raw; });
        }
    };
    co_await waiter->wait(std::move(remove));
}

// A terminal state without a recorded error is reported as ECANCELED.
std::exception_ptr QuicConnection::terminalError() const {
    if (state_.error) {
        return errorPtr(*state_.error);
    }
    return errorPtr(posixError(ECANCELED, "connection cancelled"));
}

// Only the first call has any effect. It records the state, then fails the ready and stream-credit
// waiters, tells each stream, finishes (on cancel) or fails the inbound queue, settles datagrams
// and stops the timer.
void QuicConnection::terminate(State::Kind kind, std::optional<NetError> error) {
    if (isTerminal()) {
        return;
    }
    if (!error) {
        error = posixError(ECANCELED, "connection cancelled");
    }
    setState(kind, error);
    const auto failure = errorPtr(*error);
    // Lists are moved out and cleared before the waiters run, so code they trigger finds empty
    // lists rather than the ones being walked.
    auto waiters = std::move(readyWaiters_);
    readyWaiters_.clear();
    for (auto& waiter : waiters) {
        waiter->fail(failure);
    }
    auto creditWaiters = std::move(streamCreditWaiters_);
    streamCreditWaiters_.clear();
    for (auto& waiter : creditWaiters) {
        waiter->fail(failure);
    }
    for (auto& [id, stream] : streams_) {
        // The flag tells the stream whether the end was a local cancellation rather than a
        // failure.
        stream->connectionEnded(failure, kind == State::Kind::cancelled);
    }
    if (inbound_) {
        if (kind == State::Kind::cancelled) {
            inbound_->finish();
        } else {
            inbound_->fail(failure);
        }
    }
    if (datagrams_) {
        settleDatagrams();
    }
    cancelTimer();
    // While a close packet is still being repeated, the routes stay so the peer's packets keep
    // reaching receivePacket, and the timer runs until closingEnds_, when onTimer retires them.
    if (!closing_) {
        // Nothing more to send: let go of the routes now; the library state goes with the object.
        retireConnectionIds();
        if (!server_) {
            endpoint_->close();
        }
    } else {
        armTimer();
    }
}

void QuicConnection::retireConnectionIds() {
    for (const auto& id : connectionIds_) {
        endpoint_->removeRoute(id);
    }
    connectionIds_.clear();
}

// With a live library connection that is not draining, the peer is sent an application
// CONNECTION_CLOSE with the given code and reason. An unstarted server connection is refused
// instead, and refuse does its own terminate.
void QuicConnection::cancel(std::uint64_t applicationCode, std::string reason) {
    if (isTerminal()) {
        return;
    }
    if (conn_ != nullptr && !draining_) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        ngtcp2_connection_close_error_set_application_error(
            &error, applicationCode, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        closeLocally(error);
    } else if (server_ && !started_) {
        refuse();
        return;
    }
    terminate(State::Kind::cancelled, posixError(ECANCELED, "connection cancelled"));
}

// Writes one CONNECTION_CLOSE and keeps it in closePacket_, so receivePacket can repeat it to
// every packet that still arrives. closing_ is set even when nothing was written; receivePacket
// then drops the packets it gets.
void QuicConnection::closeLocally(const ngtcp2_connection_close_error& reason) {
    if (conn_ == nullptr || closing_ || draining_) {
        return;
    }
    // Sized to the largest UDP payload the library will send on this connection.
    std::vector<std::uint8_t> buffer(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(), buffer.size(),
                                                      &reason, now());
    closing_ = true;
    // Keep answering for three probe timeouts, so a lost close is repeated to a peer that still sends.
    closingEnds_ =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    if (n > 0) {
        closePacket_.assign(buffer.begin(), buffer.begin() + n);
        sendBuffer(ps.path, closePacket_);
    }
}

// Draining sends and reads nothing more. Clearing closing_ lets terminate release the routes at
// once instead of waiting for a closing period.
void QuicConnection::enterDraining() {
    draining_ = true;
    closing_ = false;
    closePacket_.clear();
}

// Turns a library error into a terminal state. A peer's close, an idle or handshake timeout, or a
// dropped connection leads to draining, which sends nothing more. A TLS failure or any other error
// first sends this side's own CONNECTION_CLOSE; terminate then keeps the routes until that close
// stops being repeated.
void QuicConnection::handleLibraryError(int error) {
    switch (error) {
        case NGTCP2_ERR_DRAINING: {
            // The peer's CONNECTION_CLOSE is kept in peerClose_, and its reason bytes are copied.
            ngtcp2_connection_close_error close;
            ngtcp2_conn_get_connection_close_error(conn_, &close);
            PeerClose peer;
            peer.isApplication = close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
            peer.code = close.error_code;
            if (close.reason != nullptr) {
                peer.reason.assign(reinterpret_cast<const char*>(close.reason), close.reasonlen);
            }
            peerClose_ = peer;
            enterDraining();
            // Transport codes from 0x100 to 0x1ff carry a TLS alert in their low byte; for
            // example, code 0x128 reports alert 0x28.
            if (!peer.isApplication && peer.code >= 0x100 && peer.code < 0x200) {
                terminate(
                    State::Kind::failed,
                    NetError(NetError::Domain::tls, static_cast<int>(peer.code - 0x100), "peer TLS alert"));
            } else if (!peer.isApplication && peer.code == NGTCP2_CONNECTION_REFUSED) {
                terminate(State::Kind::failed, posixError(ECONNREFUSED, peer.reason));
            } else {
                // A peer's close with an application code passes that code on in the error; a
                // transport close carries -1.
                terminate(State::Kind::failed,
                          posixError(ECONNRESET, peer.reason.empty() ? "closed by peer" : peer.reason,
                                     peer.isApplication ? static_cast<std::int64_t>(peer.code) : -1));
            }
            return;
        }
        case NGTCP2_ERR_IDLE_CLOSE:
            enterDraining();
            terminate(State::Kind::failed, posixError(ETIMEDOUT, "idle timeout"));
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            enterDraining();
            terminate(State::Kind::failed, posixError(ETIMEDOUT, "handshake timeout"));
            return;
        case NGTCP2_ERR_DROP_CONN:
            enterDraining();
            terminate(State::Kind::failed, NetError(NetError::Domain::quic, error, ngtcp2_strerror(error)));
            return;
        case NGTCP2_ERR_CRYPTO: {
            // The close frame carries the TLS alert GnuTLS raised, and so does the error the
            // caller sees.
            const auto alert = ngtcp2_conn_get_tls_alert(conn_);
            ngtcp2_connection_close_error close;
            ngtcp2_connection_close_error_default(&close);
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, alert, nullptr, 0);
            closeLocally(close);
            terminate(State::Kind::failed, NetError(NetError::Domain::tls, alert, "TLS handshake failed"));
            return;
        }
        default: {
            ngtcp2_connection_close_error close;
            ngtcp2_connection_close_error_default(&close);
            ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
            closeLocally(close);
            terminate(State::Kind::failed, NetError(NetError::Domain::quic, error, ngtcp2_strerror(error)));
            return;
        }
    }
}

// Runs from the handler posted by onHandshakeCompleted. It records the protocol, checks it against
// options_.alpn, moves to ready, wakes the ready waiters, settles datagrams and reports the path.
void QuicConnection::finishHandshake() {
    if (isTerminal() || tls_ == nullptr) {
        return;
    }
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(tls_, &protocol) == 0) {
        alpn_ = std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
    }
    if (gnutls_protocol_get_version(tls_) == GNUTLS_TLS1_3) {
        // 0x0304 is the wire value of TLS 1.3, the only version recorded here.
        tlsVersion_ = 0x0304;
    }
    if (!alpn_ || std::find(options_.alpn.begin(), options_.alpn.end(), *alpn_) == options_.alpn.end()) {
        // Mandatory ALPN already fails the handshake; this guards against a library that did not.
        cancel(0x0178, "no application protocol");
        return;
    }
    setState(State::Kind::ready);
    // From here on settleDatagrams may decide the datagram flow from the peer's transport
    // parameters.
    handshakeReported_ = true;
    auto waiters = std::move(readyWaiters_);
    readyWaiters_.clear();
    for (auto& waiter : waiters) {
        waiter->resume();
    }
    if (datagrams_) {
        settleDatagrams();
    }
    if (pathHandler_) {
        if (auto path = currentPath()) {
            // Called directly: this already runs in a posted handler.
            pathHandler_(*path);
        }
    }
}

// The flow is created on first use and settled at once, so a flow first asked for after the
// handshake, or after the end, is not left waiting.
DatagramFlow& QuicConnection::datagrams() {
    if (!datagrams_) {
        datagrams_.reset(new DatagramFlow(weak_from_this()));
        settleDatagrams();
    }
    return *datagrams_;
}

// A flow settles as cancelled or failed with the terminal error once the connection has ended.
// Before the handshake is reported it stays unsettled. It is ready only when both sides advertised
// a non-zero maximum datagram frame size.
void QuicConnection::settleDatagrams() {
    if (isTerminal()) {
        datagrams_->settle(state_.kind == State::Kind::cancelled ? DatagramFlow::State::cancelled
                                                                 : DatagramFlow::State::failed,
                           terminalError());
        return;
    }
    if (!handshakeReported_) {
        return;
    }
    const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote != nullptr && remote->max_datagram_frame_size > 0 && options_.maxDatagramFrameSize > 0) {
        datagrams_->settle(DatagramFlow::State::ready, nullptr);
    } else {
        datagrams_->settle(
            DatagramFlow::State::failed,
            errorPtr(NetError(NetError::Domain::quic, 0, "the peer does not accept datagrams")));
    }
}

// Created on first use; onStreamOpen also goes through here, so the queue exists before a peer
// stream is pushed. A queue created after the end is finished at once on cancel, and otherwise
// failed.
AsyncQueue<std::shared_ptr<QuicStream>>& QuicConnection::inboundStreams() {
    if (!inbound_) {
        inbound_ = std::make_unique<AsyncQueue<std::shared_ptr<QuicStream>>>();
        if (state_.kind == State::Kind::cancelled) {
            inbound_->finish();
        } else if (isTerminal()) {
            inbound_->fail(terminalError());
        }
    }
    return *inbound_;
}

// Returns up to count bytes from the start of the peer's first stream, as captured in
// onRecvStreamData. It is limited by the bytes received and by the capture buffer: with a 16-byte
// buffer and 10 bytes received, asking for 32 gives 10.
std::vector<std::uint8_t> QuicConnection::firstStreamHead(std::size_t count) const {
    const auto available = static_cast<std::size_t>(
        std::min<std::uint64_t>(progress_.firstStreamBytes, firstStreamHead_.size()));
    const std::size_t length = std::min(count, available);
    return {firstStreamHead_.begin(), firstStreamHead_.begin() + static_cast<std::ptrdiff_t>(length)};
}

// Progress is recorded inside the library's callbacks; the handler hears of it afterwards, once for
// whatever happened meanwhile.
void QuicConnection::noteProgress() {
    // Many callbacks in one read lead to one handler call. The flag is cleared before the handler
    // runs, so progress made during the handler posts it again.
    if (progressPosted_) {
        return;
    }
    progressPosted_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->progressPosted_ = false;
            if (self->progressHandler_) {
                self->progressHandler_();
            }
        }
    });
}

bool QuicConnection::earlyDataAccepted() const {
    return tls_ != nullptr && (gnutls_session_get_flags(tls_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

std::optional<SecureBytes> QuicConnection::exportKeyingMaterial(std::string_view label,
                                                                std::span<const std::uint8_t> context,
                                                                std::size_t length) const {
    // No keying material before the handshake completes, for a zero length, or when the TLS
    // exporter fails.
    if (tls_ == nullptr || !handshakeCompleted_ || length == 0) {
        return std::nullopt;
    }
    SecureBytes out(length);
    const int rc = gnutls_prf_rfc5705(tls_, label.size(), label.data(), context.size(),
                                      reinterpret_cast<const char*>(context.data()), length,
                                      reinterpret_cast<char*>(out.mutableView().data()));
    if (rc != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<asio::ip::udp::endpoint> QuicConnection::remoteEndpoint() const {
    // No remote address is known yet.
    if (remoteLength_ == 0) {
        return std::nullopt;
    }
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &remote_, remoteLength_);
    endpoint.resize(remoteLength_);
    const auto address = endpoint.address();
    // An IPv4-mapped IPv6 address is returned in its plain IPv4 form with the same port.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()),
                                       endpoint.port());
    }
    return endpoint;
}

std::optional<NetPath> QuicConnection::currentPath() const {
    // Interface index 0 means the interface is unknown, so no path is reported.
    if (interfaceIndex_ == 0) {
        return std::nullopt;
    }
    NetPath path;
    std::optional<NetInterface> interface;
    // The shared table is refreshed before the lookup; without one, a fresh table is built for
    // this call.
    if (interfaces_) {
        interfaces_->refresh();
        interface = interfaces_->find(interfaceIndex_);
    } else {
        InterfaceTable table;
        interface = table.find(interfaceIndex_);
    }
    // An interface that is not found leaves the path with NetPath's default status and no
    // interfaces.
    if (interface) {
        path.status = NetPath::Status::satisfied;
        path.unsatisfiedReason = NetPath::UnsatisfiedReason::none;
        path.availableInterfaces.push_back(*interface);
    }
    return path;
}

// Moves a ready connection to waiting when its interface can no longer be found, and back to
// ready, with its waiters resumed, when it can be found again. Any other combination reports
// nothing.
void QuicConnection::interfacesChanged() {
    if (!handshakeCompleted_ || isTerminal() || interfaceIndex_ == 0) {
        return;
    }
    const auto path = currentPath();
    const bool usable = path && path->status == NetPath::Status::satisfied;
    if (state_.kind == State::Kind::ready && !usable) {
        setState(State::Kind::waiting, posixError(ENETDOWN, "the connection's interface is gone"));
    } else if (state_.kind == State::Kind::waiting && usable) {
        setState(State::Kind::ready);
        auto waiters = std::move(readyWaiters_);
        readyWaiters_.clear();
        for (auto& waiter : waiters) {
            waiter->resume();
        }
    } else {
        return;
    }
    // Posted, because this may run inside readPacket while the library is working.
    if (pathHandler_ && path) {
        asio::post(executor_, [weak = weak_from_this(), snapshot = *path] {
            if (auto self = weak.lock(); self && self->pathHandler_) {
                self->pathHandler_(snapshot);
            }
        });
    }
}

// The interval is kept for start when there is no library connection yet. A live connection gets
// it at once, and the timer is re-armed because the expiry moves.
void QuicConnection::setKeepAlive(std::chrono::milliseconds interval) {
    keepAlive_ = interval;
    if (conn_ != nullptr) {
        ngtcp2_conn_set_keep_alive_timeout(
            conn_, static_cast<ngtcp2_duration>(interval.count()) * NGTCP2_MILLISECONDS);
        armTimer();
    }
}

// ---------------------------------------------------------------------------------------------
// Packets in and out

void QuicConnection::receivePacket(const UdpPacket& packet) {
    // A draining connection ignores everything.
    if (draining_) {
        return;
    }
    // During the closing period each incoming packet is answered with the stored close, sent back
    // over that packet's own addresses.
    if (closing_) {
        if (!closePacket_.empty()) {
            endpoint_->send(reinterpret_cast<const sockaddr*>(&packet.local), packet.localLength,
                            reinterpret_cast<const sockaddr*>(&packet.remote), packet.remoteLength,
                            packet.interfaceIndex, closePacket_);
        }
        return;
    }
    if (isTerminal()) {
        return;
    }
    // Before start, a server buffers a few retransmitted Initials for startServer; an unstarted
    // client drops what arrives.
    if (!started_) {
        if (server_ && pending_.packets.size() < maximumBufferedInitialPackets) {
            pending_.packets.push_back(packet);
        }
        return;
    }
    auto self = shared_from_this();  // a callback may end the last outside reference
    readPacket(packet);
    // The write is deferred, so a burst of incoming packets leads to one write pass.
    schedulePackets();
}

std::chrono::nanoseconds QuicConnection::smoothedRoundTrip() const {
    // No library connection yet, so no measurement: reported as 0.
    if (conn_ == nullptr) {
        return std::chrono::nanoseconds(0);
    }
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(stat.smoothed_rtt));
}

// Feeds one datagram to the library, then takes the library's current path as the connection's own
// and notes a change of interface.
void QuicConnection::readPacket(const UdpPacket& packet) {
    if (conn_ == nullptr) {
        return;
    }
    ngtcp2_path path{
        {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&packet.local)), packet.localLength},
        {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&packet.remote)), packet.remoteLength},
        nullptr};
    ngtcp2_pkt_info pi{};
    // writeDatagramDirectly refuses while this is set, so no write enters the library in the
    // middle of a read.
    inLibrary_ = true;
    const int rc = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.bytes.data(), packet.bytes.size(), now());
    inLibrary_ = false;
    if (rc != 0) {
        handleLibraryError(rc);
        return;
    }
    // Counts only packets the library accepted.
    ++packetsReceived_;
    const auto* current = ngtcp2_conn_get_path(conn_);
    // A packet with interface index 0 gives no interface and does not count as a move.
    const bool moved = packet.interfaceIndex != interfaceIndex_ && packet.interfaceIndex != 0;
    // The library's current path can differ from the packet's after a migration, so it is the one
    // copied.
    std::memcpy(&local_, current->local.addr, current->local.addrlen);
    localLength_ = current->local.addrlen;
    std::memcpy(&remote_, current->remote.addr, current->remote.addrlen);
    remoteLength_ = current->remote.addrlen;
    if (moved) {
        interfaceIndex_ = packet.interfaceIndex;
        if (state_.kind == State::Kind::waiting) {
            interfacesChanged();  // the peer reached us over an interface that may be usable
            return;
        }
        // Called directly, unlike in interfacesChanged; the move is only reported while the
        // connection is ready.
        if (pathHandler_ && state_.kind == State::Kind::ready) {
            if (auto path = currentPath()) {
                pathHandler_(*path);
            }
        }
    }
}

// At most one write pass is queued at a time; writePackets clears the flag when it runs. defer
// runs the pass after the handlers already queued.
void QuicConnection::schedulePackets() {
    if (writeScheduled_ || conn_ == nullptr || isTerminal()) {
        return;
    }
    writeScheduled_ = true;
    asio::defer(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->writePackets();
        }
    });
}

// Each packet goes out on the path the library chose, with the interface last seen from the peer.
void QuicConnection::sendBuffer(const ngtcp2_path& path, std::span<const std::uint8_t> bytes) {
    endpoint_->send(path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen,
                    interfaceIndex_, bytes);
}

// Offers the front queued datagram to the library. It returns true to keep the write loop going
// and false to stop sending datagrams for this pass; sent is true only when a whole packet left.
bool QuicConnection::writeDatagrams(ngtcp2_path_storage& ps, std::span<std::uint8_t> buffer, ngtcp2_tstamp ts,
                                    bool& sent) {
    sent = false;
    auto& outgoing = datagrams_->outgoing_;
    auto& front = outgoing.front();
    int accepted = 0;
    ngtcp2_vec vec{front.bytes.data(), front.bytes.size()};
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++datagramId_, &vec, 1, ts);
    // Once the library took the datagram, it leaves the queue and its sender is resumed, whatever
    // n says about the packet.
    if (accepted != 0) {
        auto done = front.done;
        outgoing.pop_front();
        done->resume();
    }
    // The datagram went into a packet that is not yet full; the loop continues and may add more to
    // it.
    if (n == NGTCP2_ERR_WRITE_MORE) {
        return true;
    }
    // A datagram that can never fit is failed with EMSGSIZE and dropped, so it does not block the
    // ones behind it.
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
        auto done = outgoing.front().done;
        outgoing.pop_front();
        done->fail(errorPtr(posixError(EMSGSIZE, "datagram too large")));
        return true;
    }
    if (n < 0) {
        handleLibraryError(static_cast<int>(n));
        return false;
    }
    if (n == 0) {
        return false;  // congestion-limited: retried after the next acknowledgment
    }
    sendBuffer(ps.path, {buffer.data(), static_cast<std::size_t>(n)});
    sent = true;
    return true;
}

// Sends one datagram at once in its own packet, bypassing the queue, and returns whether the
// library took it. It runs only when nothing is already queued (so order is kept), after the
// handshake, and outside a library call.
bool QuicConnection::writeDatagramDirectly(std::span<const std::uint8_t> bytes) {
    if (conn_ == nullptr || closing_ || draining_ || isTerminal() || inLibrary_ || !handshakeCompleted_ ||
        !datagrams_ || !datagrams_->outgoing_.empty()) {
        return false;
    }
    auto self = shared_from_this();
    PacketBuffer storage;
    const std::span<std::uint8_t> buffer(
        storage.data(), std::min(storage.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_)));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    ngtcp2_vec vec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    const ngtcp2_tstamp ts = now();
    const auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, ++datagramId_, &vec, 1, ts);
    // A datagram that cannot fit is not an error of the connection: the call just returns false,
    // because accepted stays 0.
    if (n < 0 && n != NGTCP2_ERR_INVALID_ARGUMENT) {
        handleLibraryError(static_cast<int>(n));
        return false;
    }
    if (n > 0) {
        sendBuffer(ps.path, {buffer.data(), static_cast<std::size_t>(n)});
        // Records the send for pacing and re-arms the timer for the new expiry.
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        armTimer();
    }
    return accepted != 0;
}

// Fills and sends packets until the library has nothing more or the burst limit is reached. Queued
// datagrams go first once the handshake is done; after them stream data goes out round robin,
// together with whatever control frames the library adds.
void QuicConnection::writePackets() {
    // Cleared first, so a schedule request made during this pass queues a new one.
    writeScheduled_ = false;
    if (conn_ == nullptr || closing_ || draining_ || isTerminal()) {
        return;
    }
    // A callback or a sender's resumption may drop the last outside reference during the pass.
    auto self = shared_from_this();
    PacketBuffer storage;
    const std::span<std::uint8_t> buffer(
        storage.data(), std::min(storage.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_)));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_tstamp ts = now();
    // Streams that hit flow control or were shut for writing are skipped for the rest of this
    // pass.
    std::vector<std::int64_t> blocked;
    bool datagramsBlocked = false;
    int packets = 0;
    std::int64_t lastStream = -1;
    while (packets < maximumPacketsPerBurst) {
        if (handshakeCompleted_ && !datagramsBlocked && datagrams_ && !datagrams_->outgoing_.empty()) {
            bool sent = false;
            if (!writeDatagrams(ps, buffer, ts, sent)) {
                if (isTerminal()) {
                    return;
                }
                datagramsBlocked = true;
            }
            if (sent) {
                ++packets;
            }
            continue;
        }
        // The next stream with bytes to send, round robin after the last one served.
        std::shared_ptr<QuicStream> stream;
        auto pick = [&](auto begin, auto end) {
            for (auto it = begin; it != end && !stream; ++it) {
                if (it->second->hasPendingSend() &&
                    std::find(blocked.begin(), blocked.end(), it->first) == blocked.end()) {
                    stream = it->second;
                }
            }
        };
        // Streams after the last one served come first, then the search wraps around; with streams
        // 0, 4 and 8 and stream 4 served last, 8 is tried, then 0, then 4.
        pick(streams_.upper_bound(lastStream), streams_.end());
        pick(streams_.begin(), streams_.upper_bound(lastStream));

        // At most 16 pending chunks are offered per call; any others wait for the next iteration.
        std::array<ngtcp2_vec, 16> vecs{};
        std::size_t vecCount = 0;
        std::size_t vecBytes = 0;
        bool fin = false;
        std::int64_t streamId = -1;
        if (stream) {
            streamId = stream->id_;
            for (auto& chunk : stream->pending_) {
                if (vecCount == vecs.size()) {
                    break;
                }
                vecs[vecCount++] = {chunk.bytes.data() + chunk.written, chunk.bytes.size() - chunk.written};
                vecBytes += chunk.bytes.size() - chunk.written;
            }
            // FIN is offered only when every pending chunk is included and the last of them
            // carries it.
            fin = vecCount == stream->pending_.size() && stream->pending_.back().fin;
        }
        // With no stream chosen the ID stays -1 and the library writes only its own frames, such
        // as acknowledgments.
        ngtcp2_ssize written = -1;
        ngtcp2_pkt_info pi{};
        const std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        const auto n =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &written, flags,
                                      streamId, vecCount ? vecs.data() : nullptr, vecCount, ts);
        // Advances the pending chunks by the bytes the library took. A fully written chunk moves
        // to inflight_, where it stays until acknowledged, and its sender is resumed. A chunk
        // carrying FIN finishes only if the FIN went out: with chunks of 100 and 50 bytes (the
        // second with FIN) and 120 bytes written, the first is done and the second has 20 written.
        auto consume = [&] {
            if (!stream || written < 0) {
                return;
            }
            lastStream = streamId;
            std::size_t left = static_cast<std::size_t>(written);
            const bool finSent = fin && left == vecBytes;
            while (!stream->pending_.empty()) {
                auto& chunk = stream->pending_.front();
                const std::size_t take = std::min(left, chunk.bytes.size() - chunk.written);
                chunk.written += take;
                left -= take;
                if (chunk.written < chunk.bytes.size() || (chunk.fin && !finSent)) {
                    break;
                }
                auto done = chunk.done;
                if (chunk.fin) {
                    stream->sendClosed_ = true;
                }
                stream->inflight_.push_back(std::move(chunk));
                stream->pending_.pop_front();
                if (done) {
                    done->resume();
                }
            }
        };
        if (n < 0) {
            // Flow control stops this stream for now; the others may still send.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                blocked.push_back(streamId);
                continue;
            }
            // The stream can no longer send, so its queued sends fail with EPIPE.
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                stream->sendClosed_ = true;
                stream->failSends(errorPtr(posixError(EPIPE, "the peer stopped reading this stream")));
                blocked.push_back(streamId);
                continue;
            }
            // The stream's bytes went into a packet that is still open; the next iteration may add
            // more to it.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                consume();
                continue;
            }
            handleLibraryError(static_cast<int>(n));
            return;
        }
        consume();
        // Nothing more fits or is allowed now; bytes already consumed still count.
        if (n == 0) {
            break;
        }
        sendBuffer(ps.path, {buffer.data(), static_cast<std::size_t>(n)});
        ++packets;
    }
    // Pacing spreads packets over the round trip, but before the handshake has measured one the
    // library assumes 333 ms, and the first flight then holds back the first request or answer
    // after it by some 20 ms even on loopback. Handshake packets are few and limited by the
    // amplification rule anyway: pacing starts once the handshake is done, with a measured RTT,
    // and the handshake's packets are not charged to it (stamped at time 0, their slot is past).
    if (handshakeCompleted_) {
        ngtcp2_conn_update_pkt_tx_time(conn_, pacingStarted_ ? ts : 0);
        pacingStarted_ = true;
    }
    if (packets >= maximumPacketsPerBurst) {
        schedulePackets();  // more to send: continue after other work had its turn
    }
    armTimer();
}

// Sets a wake-up for the end of the closing period or for the library's next expiry, reusing an
// armed timer that goes off no later than needed.
void QuicConnection::armTimer() {
    std::chrono::steady_clock::time_point deadline;
    if (closing_) {
        deadline = closingEnds_;
    } else if (conn_ == nullptr || isTerminal()) {
        return;
    } else {
        const auto expiry = ngtcp2_conn_get_expiry(conn_);
        if (expiry == UINT64_MAX) {
            return;  // a timer still set finds nothing due when it goes off
        }
        deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry));
    }
    // Setting the timer costs a system call, and the expiry moves with nearly every packet. What is
    // due now or within microseconds (pacing, mostly) runs as a plain handler after the work already
    // queued; a timer that goes off no later stays as it is, and re-reads the expiry when it does.
    if (!closing_ && deadline <= std::chrono::steady_clock::now() + nearExpiry) {
        if (!expiryPosted_) {
            expiryPosted_ = true;
            asio::defer(executor_, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->expiryPosted_ = false;
                    self->onTimer();
                }
            });
        }
        return;
    }
    // A timer already set for the same or an earlier time is kept; onTimer re-reads the expiry
    // when it goes off.
    if (timerArmed_ && timerDeadline_ <= deadline) {
        return;
    }
    timerArmed_ = true;
    timerDeadline_ = deadline;
    // The generation lets a completion that belongs to an earlier setting be ignored; expires_at
    // also aborts the pending wait, whose handler gets an error.
    const std::uint64_t generation = ++timerGeneration_;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this(), generation](std::error_code error) {
        if (error) {
            return;  // re-armed or cancelled
        }
        if (auto self = weak.lock(); self && self->timerGeneration_ == generation) {
            self->timerArmed_ = false;
            self->onTimer();
        }
    });
}

// Bumping the generation also voids a completion that was already queued when the cancel came.
void QuicConnection::cancelTimer() {
    timerArmed_ = false;
    ++timerGeneration_;
    timer_.cancel();
}

// During closing it only watches for the end of the period, then drops the close packet and the
// routes (and a client's endpoint). Otherwise it lets the library handle what is due and writes
// whatever that produced.
void QuicConnection::onTimer() {
    if (closing_) {
        if (std::chrono::steady_clock::now() >= closingEnds_) {
            closing_ = false;
            closePacket_.clear();
            retireConnectionIds();
            if (!server_) {
                endpoint_->close();
            }
        } else {
            armTimer();
        }
        return;
    }
    if (conn_ == nullptr || isTerminal()) {
        return;
    }
    auto self = shared_from_this();
    const ngtcp2_tstamp ts = now();
    // The timer may go off before the library's current expiry; it is then simply re-armed.
    if (ngtcp2_conn_get_expiry(conn_) > ts) {
        armTimer();  // the expiry moved on since the timer was set
        return;
    }
    const int rc = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rc != 0) {
        handleLibraryError(rc);
        return;
    }
    writePackets();
}

// ---------------------------------------------------------------------------------------------
// Streams

std::shared_ptr<QuicStream> QuicConnection::makeStream(std::int64_t id) {
    std::shared_ptr<QuicStream> stream(new QuicStream(weak_from_this(), id, server_));
    streams_[id] = stream;
    return stream;
}

// Waits for the next stream the peer opens; an empty result from the queue, which is what a
// finished queue yields, becomes nullptr.
asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::acceptStream() {
    auto self = shared_from_this();
    auto next = co_await inboundStreams().pop();
    co_return next.value_or(nullptr);
}

// Waits for ready, then asks the library for a new stream ID. When the peer's stream limit is
// reached it parks until onExtendMaxLocalStreams, and the loop tries again; other errors throw.
asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::openStream(bool bidirectional) {
    auto self = shared_from_this();
    co_await ready();
    for (;;) {
        if (isTerminal()) {
            std::rethrow_exception(terminalError());
        }
        std::int64_t id = -1;
        const int rc = bidirectional ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                     : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rc == 0) {
            co_return makeStream(id);
        }
        if (rc != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            throw NetError(NetError::Domain::quic, rc, ngtcp2_strerror(rc));
        }
        auto waiter = Waiter<void>::make();
        streamCreditWaiters_.push_back(waiter);
        std::function<void()> remove = [weak = weak_from_this(), raw = waiter.get()] {
            if (auto s = weak.lock()) {
                std::erase_if(s->streamCreditWaiters_, [raw](const auto& w) { return w.get() == raw; });
            }
        };
        co_await waiter->wait(std::move(remove));
    }
}

// Gives back credit for bytes the application has read: on the stream, unless the library already
// closed it, and on the connection. The write pass then carries the new limits to the peer.
void QuicConnection::releaseStreamCredit(QuicStream& stream, std::size_t consumed) {
    if (conn_ == nullptr || isTerminal() || consumed == 0) {
        return;
    }
    if (!stream.closed_) {
        ngtcp2_conn_extend_max_stream_offset(conn_, stream.id_, consumed);
    }
    ngtcp2_conn_extend_max_offset(conn_, consumed);
    schedulePackets();
}

// Bytes the application will never read (the stream was reset or cancelled) still hold the peer's
// connection-level credit; without this, every such stream would shrink the connection window for good.
void QuicConnection::discardUnreadBytes(QuicStream& stream) {
    // For example, with 100 bytes received and 30 read, 70 bytes of connection credit are
    // returned.
    const std::size_t unread = stream.rx_.size() - stream.rxRead_;
    stream.rx_.clear();
    stream.rxRead_ = 0;
    if (unread > 0 && conn_ != nullptr && !isTerminal()) {
        ngtcp2_conn_extend_max_offset(conn_, unread);
    }
}

// ---------------------------------------------------------------------------------------------
// Library callbacks: they only record facts and wake waiters (which resume later, by post).

ngtcp2_conn* QuicConnection::getConnection(ngtcp2_crypto_conn_ref* ref) {
    // Used by the ngtcp2 crypto helpers to find the library connection from connRef_.
    return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

// Only the leaf certificate is passed to the client's check. A peer that sends no certificate
// fails the handshake.
int QuicConnection::verifyPeerCertificate(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<QuicConnection*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    if (certificates == nullptr || count == 0) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    const std::span<const std::uint8_t> leaf(certificates[0].data, certificates[0].size);
    return self->client_->verifyPeer(leaf) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// Returning an error from the hook aborts the handshake before the server answers with a protocol
// outside options_.alpn.
int QuicConnection::checkAlpnHook(gnutls_session_t session, unsigned, unsigned, unsigned,
                                  const gnutls_datum_t*) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<QuicConnection*>(ref->user_data);
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    const std::string selected(reinterpret_cast<const char*>(protocol.data), protocol.size);
    const auto& allowed = self->options_.alpn;
    return std::find(allowed.begin(), allowed.end(), selected) == allowed.end()
               ? GNUTLS_E_NO_APPLICATION_PROTOCOL
               : 0;
}

// The flag is set at once, so writes and key export can proceed; the rest runs later in
// finishHandshake, outside the library.
int QuicConnection::onHandshakeCompleted(ngtcp2_conn*, void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    self->handshakeCompleted_ = true;
    asio::post(self->executor_, [weak = self->weak_from_this()] {
        if (auto s = weak.lock()) {
            s->finishHandshake();
        }
    });
    return 0;
}

// Appends the peer's bytes to the stream's receive buffer and wakes its reader. It also tracks how
// far the peer's first stream has come and keeps its first bytes for firstStreamHead.
int QuicConnection::onRecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                     std::uint64_t offset, const std::uint8_t* data, std::size_t length,
                                     void* user, void*) {
    auto* self = static_cast<QuicConnection*>(user);
    // The library delivers each byte once, in order and without overlap, so the offset is where the
    // count stands; anything else is not taken as progress.
    auto& progress = self->progress_;
    if (id == self->firstPeerStream() && offset == progress.firstStreamBytes &&
        !progress.firstStreamFinished) {
        auto& head = self->firstStreamHead_;
        // Only what fits in the head buffer is copied, but every byte is counted: with an 8-byte
        // buffer, 5 bytes counted and 10 arriving, 3 are copied and the count becomes 15.
        if (progress.firstStreamBytes < head.size()) {
            const auto at = static_cast<std::size_t>(progress.firstStreamBytes);
            std::copy_n(data, std::min(length, head.size() - at),
                        head.begin() + static_cast<std::ptrdiff_t>(at));
        }
        progress.firstStreamBytes += length;
        progress.firstStreamFinished = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
        if (length > 0 || progress.firstStreamFinished) {
            self->noteProgress();
        }
    }
    auto it = self->streams_.find(id);
    // Bytes for a stream this side no longer tracks are dropped.
    if (it == self->streams_.end()) {
        return 0;
    }
    auto& stream = *it->second;
    self->streamBytesReceived_ += length;
    // When the reader has consumed everything, the buffer restarts from empty instead of growing.
    if (stream.rxRead_ > 0 && stream.rxRead_ == stream.rx_.size()) {
        stream.rx_.clear();
        stream.rxRead_ = 0;
    }
    stream.rx_.insert(stream.rx_.end(), data, data + length);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        stream.rxFin_ = true;
        // Bit 0 of a stream ID marks the server as opener, so a stream is the peer's when that bit
        // differs from this side's role; bit 1 marks a unidirectional stream.
        const bool remote = ((id & 0x1) != 0) == !self->server_;
        if (remote && (id & 0x2) != 0) {
            // The library never closes a peer's unidirectional stream on this side (it waits for an
            // acknowledgment only a sender gets), so the peer would run out of streams after the
            // first few: the stream's credit goes back once its last byte is in. The reader keeps
            // the stream object and reads the rest from it.
            auto finished = it->second;
            self->streams_.erase(it);
            finished->closed_ = true;
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
            finished->wakeReader();
            return 0;
        }
    }
    stream.wakeReader();
    return 0;
}

// Drops in-flight chunks once the acknowledged offset covers their whole range; for example, a
// 100-byte chunk at offset 0 goes once offset + length reaches 100.
int QuicConnection::onAckedStreamDataOffset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                            std::uint64_t length, void* user, void*) {
    auto* self = static_cast<QuicConnection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) {
        return 0;
    }
    auto& stream = *it->second;
    stream.ackedUpTo_ = std::max(stream.ackedUpTo_, offset + length);
    while (!stream.inflight_.empty() &&
           stream.inflight_.front().offset + stream.inflight_.front().bytes.size() <= stream.ackedUpTo_) {
        stream.inflight_.pop_front();
    }
    return 0;
}

// A stream the peer opened goes into the inbound queue for acceptStream.
int QuicConnection::onStreamOpen(ngtcp2_conn*, std::int64_t id, void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    self->inboundStreams().push(self->makeStream(id));
    return 0;
}

// Ends the stream's life here. A receive that did not reach FIN fails, unread bytes return their
// connection credit, unsent bytes fail, in-flight chunks are released and the reader is woken. A
// stream the peer opened gives back its stream credit, except a finished unidirectional one, which
// onRecvStreamData already erased and credited.
int QuicConnection::onStreamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                                  void* user, void*) {
    auto* self = static_cast<QuicConnection*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
        auto stream = it->second;
        self->streams_.erase(it);
        stream->closed_ = true;
        const std::int64_t appCode =
            (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? static_cast<std::int64_t>(code) : -1;
        if (stream->canReceive() && !stream->rxFin_ && !stream->rxError_) {
            stream->rxError_ = errorPtr(posixError(ECONNRESET, "stream closed", appCode));
        }
        if (stream->rxError_ && !stream->rxFin_) {
            self->discardUnreadBytes(*stream);
        }
        if (!stream->pending_.empty()) {
            stream->failSends(
                errorPtr(posixError(ECONNRESET, "stream closed before the bytes were sent", appCode)));
        }
        stream->sendClosed_ = true;
        stream->inflight_.clear();
        stream->wakeReader();
        const bool remote = ((id & 0x1) != 0) == !self->server_;
        if (remote) {
            if ((id & 0x2) == 0) {
                ngtcp2_conn_extend_max_streams_bidi(conn, 1);
            } else {
                ngtcp2_conn_extend_max_streams_uni(conn, 1);
            }
        }
    }
    return 0;
}

// After a reset the reader gets the peer's code as an error; bytes not yet read return their
// connection credit, unless FIN had already arrived.
int QuicConnection::onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                                  void* user, void*) {
    auto* self = static_cast<QuicConnection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) {
        return 0;
    }
    auto& stream = *it->second;
    stream.rxError_ =
        errorPtr(posixError(ECONNRESET, "stream reset by peer", static_cast<std::int64_t>(code)));
    if (!stream.rxFin_) {
        self->discardUnreadBytes(stream);  // a receive throws from now on and never reads them
    }
    stream.wakeReader();
    return 0;
}

// Wakes every openStream waiting for credit; each one tries again and parks anew if the limit
// still holds.
int QuicConnection::onExtendMaxLocalStreams(ngtcp2_conn*, std::uint64_t, void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    auto waiters = std::move(self->streamCreditWaiters_);
    self->streamCreditWaiters_.clear();
    for (auto& waiter : waiters) {
        waiter->resume();
    }
    return 0;
}

// The peer raised a stream's limit, so data held back by flow control may now go out.
int QuicConnection::onExtendMaxStreamData(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
    static_cast<QuicConnection*>(user)->schedulePackets();
    return 0;
}

void QuicConnection::onRand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    randomBytes(dest, length);
}

// Each new ID gets random bytes of the requested length and a stateless reset token derived from
// this connection's secret. Only a server routes the ID to itself.
int QuicConnection::onGetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t length, void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    cid->datalen = length;
    randomBytes(cid->data, length);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, self->statelessResetSecret_.data(),
                                                     self->statelessResetSecret_.size(), cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (self->server_) {
        self->endpoint_->addRoute({cid->data, cid->datalen}, self->weak_from_this());
        self->connectionIds_.emplace_back(cid->data, cid->data + cid->datalen);
    }
    return 0;
}

// Only a server keeps routes, so only a server drops the ID from the endpoint and from
// connectionIds_.
int QuicConnection::onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    if (self->server_) {
        std::vector<std::uint8_t> id(cid->data, cid->data + cid->datalen);
        self->endpoint_->removeRoute(id);
        std::erase(self->connectionIds_, id);
    }
    return 0;
}

// Creates the datagram flow if it does not exist yet. The incoming queue is bounded, and a
// datagram that arrives when it is full is counted and dropped.
int QuicConnection::onRecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                                   void* user) {
    auto* self = static_cast<QuicConnection*>(user);
    auto& flow = self->datagrams();
    if (flow.incoming_.size() >= DatagramFlow::maximumQueuedIncoming) {
        ++flow.incomingDropped_;  // datagrams are unreliable: a reader that falls behind loses the newest
        return 0;
    }
    flow.incoming_.push(std::vector<std::uint8_t>(data, data + length));
    return 0;
}

// Returns 0 for every result of a path validation.
int QuicConnection::onPathValidation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*,
                                     ngtcp2_path_validation_result, void*) {
    return 0;
}

// A client handles sending its first Initial and receiving a Retry; a server handles receiving the
// client's Initial. Everything else is shared, with the ngtcp2 crypto helpers doing the packet
// protection.
ngtcp2_callbacks QuicConnection::makeCallbacks(bool server) {
    ngtcp2_callbacks callbacks{};
    if (server) {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.handshake_completed = &QuicConnection::onHandshakeCompleted;
    callbacks.recv_stream_data = &QuicConnection::onRecvStreamData;
    callbacks.acked_stream_data_offset = &QuicConnection::onAckedStreamDataOffset;
    callbacks.stream_open = &QuicConnection::onStreamOpen;
    callbacks.stream_close = &QuicConnection::onStreamClose;
    callbacks.stream_reset = &QuicConnection::onStreamReset;
    callbacks.extend_max_local_streams_bidi = &QuicConnection::onExtendMaxLocalStreams;
    callbacks.extend_max_local_streams_uni = &QuicConnection::onExtendMaxLocalStreams;
    callbacks.extend_max_stream_data = &QuicConnection::onExtendMaxStreamData;
    callbacks.rand = &QuicConnection::onRand;
    callbacks.get_new_connection_id = &QuicConnection::onGetNewConnectionId;
    callbacks.remove_connection_id = &QuicConnection::onRemoveConnectionId;
    callbacks.recv_datagram = &QuicConnection::onRecvDatagram;
    callbacks.path_validation = &QuicConnection::onPathValidation;
    return callbacks;
}

}  // namespace platform
