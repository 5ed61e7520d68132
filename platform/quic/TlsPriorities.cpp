#include "platform/quic/TlsPriorities.hpp"

#include "platform/network/NetError.hpp"

namespace platform {
namespace {

// TLS 1.3 only, AES-GCM first (about twice as fast as ChaCha20 here), and no middlebox
// compatibility mode, which QUIC forbids.
constexpr const char* priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

class SharedPriorities {
public:
    SharedPriorities() { status_ = gnutls_priority_init(&cache_, priorities, nullptr); }
    ~SharedPriorities() {
        if (status_ == 0) {
            gnutls_priority_deinit(cache_);
        }
    }
    SharedPriorities(const SharedPriorities&) = delete;
    SharedPriorities& operator=(const SharedPriorities&) = delete;

    gnutls_priority_t get() const {
        if (status_ != 0) {
            throw NetError(NetError::Domain::tls, status_, "gnutls_priority_init");
        }
        return cache_;
    }

private:
    gnutls_priority_t cache_ = nullptr;
    int status_ = 0;
};

}  // namespace

gnutls_priority_t quicTlsPriorities() {
    static const SharedPriorities shared;
    return shared.get();
}

}  // namespace platform
