#pragma once

#include <gnutls/gnutls.h>

namespace platform {

// The TLS priorities of every QUIC session of the process, parsed once and shared: a cache of its
// own would cost each session some 8 KB, which a host holding hundreds of handshakes pays for
// each. GnuTLS counts the sessions that use it, so it outlives the last of them. Throws NetError{tls}
// when GnuTLS rejects the priorities (on every call).
gnutls_priority_t quicTlsPriorities();

}  // namespace platform
