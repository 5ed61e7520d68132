/*
 * An ngtcp2 client connection and a GnuTLS session with no socket: datagrams pass through the
 * test. The constructor links TLS to ngtcp2 through ref_, whose callback returns conn_, then
 * creates the connection on a path from local_ to remote_. write, read and closeCode act on that
 * connection, stamping each call with the current steady_clock time. The caller carries bytes
 * between write or read and the server.
 */
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::testing {

// A client made with the QUIC library directly, so that the test decides what reaches the server
// and when: it writes the datagrams the client would send and reads the server's when told to. Its
// first Initial may carry any address validation token.
class RawClient {
public:
    RawClient(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
              std::vector<std::uint8_t> token = {})
        : local_(from), remote_(to), token_(std::move(token)) {
        // ngtcp2's crypto helpers reach the connection through the session pointer, then ref_,
        // then this, then conn_.
        ref_.user_data = this;
        ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<RawClient*>(ref->user_data)->conn_;
        };
        // GNUTLS_NO_END_OF_EARLY_DATA is set because QUIC does not send the TLS EndOfEarlyData
        // message.
        gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
        // TLS 1.3 only, with middlebox compatibility mode disabled, as QUIC requires.
        gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
        ngtcp2_crypto_gnutls_configure_client_session(tls_);
        gnutls_certificate_allocate_credentials(&credentials_);
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_);
        // Must match the ALPN in testOptions; GNUTLS_ALPN_MANDATORY makes the handshake fail if
        // the server does not choose it.
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("brivon")), 6};
        gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        gnutls_session_set_ptr(tls_, &ref_);

        // Zero-initialised, so any callback not assigned below is null.
        ngtcp2_callbacks callbacks{};
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = [](std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
            gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
        };
        // Each new connection ID gets random bytes of the requested length and a random stateless
        // reset token.
        callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                             std::size_t length, void*) {
            cid->datalen = length;
            gnutls_rnd(GNUTLS_RND_NONCE, cid->data, length);
            gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        ngtcp2_cid dcid{};
        ngtcp2_cid scid{};
        // 18 bytes is within ngtcp2's 20-byte limit and above the 8-byte minimum for a client's
        // first destination ID.
        dcid.datalen = scid.datalen = 18;
        gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
        gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        // initial_ts comes from now(), the same clock as every later timestamp.
        settings.initial_ts = now();
        // The span points into token_, a member, so it stays valid as long as the connection. An
        // empty token sends none.
        settings.token = {token_.data(), token_.size()};
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // If creation fails, conn_ stays null and write returns an empty datagram.
        if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, path(), NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                   &params, nullptr, this) == 0) {
            ngtcp2_conn_set_tls_native_handle(conn_, tls_);
        }
    }
    ~RawClient() {
        ngtcp2_conn_del(conn_);
        gnutls_deinit(tls_);
        gnutls_certificate_free_credentials(credentials_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The next datagram the client sends; empty when it has none.
    std::vector<std::uint8_t> write() {
        // The buffer is trimmed to the length written. Both zero and a negative error code give an
        // empty datagram.
        std::vector<std::uint8_t> datagram(1'500);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = conn_ == nullptr ? -1
                                        : ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, datagram.data(),
                                                                datagram.size(), now());
        datagram.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return datagram;
    }
    // Takes in a datagram of the server's; the QUIC library's verdict (NGTCP2_ERR_DRAINING after a
    // close).
    int read(std::span<const std::uint8_t> datagram) {
        ngtcp2_pkt_info pi{};
        // The path is rebuilt from the same endpoints, so it always matches the one the connection
        // was created with.
        return ngtcp2_conn_read_pkt(conn_, path(), &pi, datagram.data(), datagram.size(), now());
    }
    // The transport error code the server closed with, after `read` returned NGTCP2_ERR_DRAINING.
    std::uint64_t closeCode() const {
        ngtcp2_connection_close_error error;
        // Meaningful only once the server's close has been read.
        ngtcp2_conn_get_connection_close_error(conn_, &error);
        return error.error_code;
    }

private:
    static ngtcp2_tstamp now() {
        // Nanoseconds since steady_clock's epoch, the unit ngtcp2 timestamps use.
        return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    const ngtcp2_path* path() {
        // The path points into local_ and remote_ and is stored in path_, so the returned pointer
        // outlives this call.
        path_ = {{local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
                 {remote_.data(), static_cast<ngtcp2_socklen>(remote_.size())},
                 nullptr};
        return &path_;
    }

    asio::ip::udp::endpoint local_;
    asio::ip::udp::endpoint remote_;
    std::vector<std::uint8_t> token_;
    ngtcp2_path path_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
};

}  // namespace platform::testing
