// What a local program can send the host service's application socket as a provision, and the
// identity key it carries: arbitrary bytes as their JSON (the first byte picks which). Decoding may
// only refuse with its decoding error and checking only with the provision's and the key's own
// errors; whatever decodes survives a round trip through JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/core/JsonCoding.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "shared/HostIdentityKeyMaterial.hpp"
#include "shared/HostIdentityKeyStore.hpp"
#include "shared/LockedHostAccessError.hpp"
#include "shared/LockedHostProvision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> json(data + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            const auto provision = olvista::decodeJson<kestrand::LockedHostProvision>(json);
            if (!(olvista::decodeJson<kestrand::LockedHostProvision>(olvista::encodeJson(provision)) ==
                  provision)) {
                std::abort();
            }
            provision.validate(data[0] % 4 == 0);
        } else {
            const auto key = olvista::decodeJson<kestrand::HostIdentityKeyMaterial>(json);
            if (!(olvista::decodeJson<kestrand::HostIdentityKeyMaterial>(olvista::encodeJson(key)) == key)) {
                std::abort();
            }
            key.validateKeyPair();
        }
    } catch (const olvista::DecodingError&) {
    } catch (const kestrand::LockedHostAccessError&) {
    } catch (const kestrand::HostIdentityKeyStore::StoreError&) {
    } catch (const platform::CryptoError&) {
    }
    return 0;
}
