#pragma once

#include <cstdint>
#include <string>

#include "olvista/core/Error.hpp"

namespace platform {

// A failure of the network platform (paths, QUIC). `posix` codes are Linux errno symbols (ECANCELED means the
// operation was cancelled, ECONNRESET that the peer closed or reset, ETIMEDOUT an idle or handshake
// time-out, EMSGSIZE a datagram too large, ECONNREFUSED a refused connection); `tls` codes are TLS
// alert numbers or GnuTLS error codes; `quic` codes are QUIC transport error codes or ngtcp2 errors.
// `applicationCode` carries the peer's application error code when it closed or reset with one.
struct NetError : olvista::Error {
    enum class Domain { posix, tls, quic };
    NetError(Domain domain, int code, std::string detail = {}, std::int64_t applicationCode = -1)
        : olvista::Error(describe(domain, code, detail)),
          domain(domain),
          code(code),
          detail(std::move(detail)),
          applicationCode(applicationCode) {}

    static std::string describe(Domain domain, int code, const std::string& detail) {
        const char* name = domain == Domain::posix ? "posix" : domain == Domain::tls ? "tls" : "quic";
        std::string text = std::string(name) + " error " + std::to_string(code);
        return detail.empty() ? text : text + ": " + detail;
    }
    bool isPosix(int errnoValue) const { return domain == Domain::posix && code == errnoValue; }

    Domain domain;
    int code;
    std::string detail;
    std::int64_t applicationCode;
};

}  // namespace platform
