#pragma once

#include <cstdint>
#include <vector>

#include "tests/platform/crypto/CryptoTestSupport.hpp"

namespace platform::testing {

// One P-256 key made outside the project:
//   openssl ecparam -name prime256v1 -genkey -noout -out sec1.pem
//   openssl ec -in sec1.pem -outform DER                      (SEC1 DER)
//   openssl pkcs8 -topk8 -nocrypt -in sec1.pem -outform DER   (PKCS#8 DER)
//   openssl ec -in sec1.pem -pubout -outform DER              (SubjectPublicKeyInfo DER)
//   printf 'host identity message' | openssl dgst -sha256 -sign sec1.pem   (DER signature)
// The scalar, the X9.63 point and the raw r||s were read out with python3 cryptography.
struct P256TestKey {
    static std::vector<std::uint8_t> scalar() {
        return fromHex("b975b31fa24a618208479d24902b40dd6752baf044b9e9c68629524ada6a3a09");
    }
    static std::vector<std::uint8_t> x963() {
        return fromHex(
            "045c70cf2d98fbb21abc02a72106d3e1eff05c55b95d72c7ea8029000b4722b412"
            "26aee68a84e9d0ac41cf483c1e7a8798612a625c6189acbffb328094265275f6");
    }
    static std::vector<std::uint8_t> sec1Der() {
        return fromHex(
            "30770201010420b975b31fa24a618208479d24902b40dd6752baf044b9e9c68629524ada6a3a09a00a06082a8648ce3d"
            "030107"
            "a144034200045c70cf2d98fbb21abc02a72106d3e1eff05c55b95d72c7ea8029000b4722b41226aee68a84e9d0ac41cf"
            "483c1e"
            "7a8798612a625c6189acbffb328094265275f6");
    }
    static std::vector<std::uint8_t> pkcs8Der() {
        return fromHex(
            "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420b975b31fa24a618208479d24"
            "902b40"
            "dd6752baf044b9e9c68629524ada6a3a09a144034200045c70cf2d98fbb21abc02a72106d3e1eff05c55b95d72c7ea80"
            "29000b"
            "4722b41226aee68a84e9d0ac41cf483c1e7a8798612a625c6189acbffb328094265275f6");
    }
    static std::vector<std::uint8_t> publicKeyInfoDer() {
        return fromHex(
            "3059301306072a8648ce3d020106082a8648ce3d030107034200045c70cf2d98fbb21abc02a72106d3e1eff05c55b95d"
            "72c7ea"
            "8029000b4722b41226aee68a84e9d0ac41cf483c1e7a8798612a625c6189acbffb328094265275f6");
    }
    static std::vector<std::uint8_t> message() { return bytesOf("host identity message"); }
    static std::vector<std::uint8_t> derSignature() {
        return fromHex(
            "30450220611474ac67278cc5a1e65fe723d958febad3fc565e2aab4218b744b92b0815ac022100b04bcbd8e76cfa5825"
            "4e6afc"
            "f0a3a80747ca169bb9cdb3933db01097d91c735a");
    }
    static std::vector<std::uint8_t> rawSignature() {
        return fromHex(
            "611474ac67278cc5a1e65fe723d958febad3fc565e2aab4218b744b92b0815ac"
            "b04bcbd8e76cfa58254e6afcf0a3a80747ca169bb9cdb3933db01097d91c735a");
    }
};

}  // namespace platform::testing
