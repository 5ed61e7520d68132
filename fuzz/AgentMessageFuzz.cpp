// The agent's messages from the host service: a capture request and input events, as JSON. The
// first byte picks which. Decoding may only refuse with its decoding error; whatever decodes must
// survive a round trip, and an input event must pass the login-window input policy without
// escaping it (a sanitized event is itself left unchanged by the policy).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/InputEvent.hpp"
#include "shared/LockedCaptureRequest.hpp"
#include "shared/LockedInputPolicy.hpp"

namespace {

template <class T>
void roundTrips(const T& value) {
    if (!(olvista::decodeJson<T>(olvista::encodeJson(value)) == value)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> json(data + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            roundTrips(olvista::decodeJson<kestrand::LockedCaptureRequest>(json));
            return 0;
        }
        const auto event = olvista::decodeJson<olvista::InputEvent>(json);
        roundTrips(event);
        const kestrand::DisplayBounds bounds{0, 0, 1920, 1080};
        for (const auto& displayBounds : {std::optional<kestrand::DisplayBounds>(), std::optional(bounds)}) {
            if (const auto sanitized = kestrand::LockedInputPolicy::sanitizedEvent(event, displayBounds)) {
                const auto again = kestrand::LockedInputPolicy::sanitizedEvent(*sanitized, displayBounds);
                if (!again || !(*again == *sanitized)) {
                    std::abort();
                }
            }
        }
    } catch (const olvista::DecodingError&) {
    }
    return 0;
}
