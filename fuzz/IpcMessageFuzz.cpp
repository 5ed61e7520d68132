// Message bodies as a local peer could send them over a service socket.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/IpcMessage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto message = platform::IpcMessage::decodeBody(std::span<const std::uint8_t>(data, size));
        // Whatever decodes encodes back to the same body.
        const auto frame = message.encodeFrame(size);
        if (frame.size() != size + platform::IpcMessage::headerByteCount ||
            !std::equal(frame.begin() + platform::IpcMessage::headerByteCount, frame.end(), data)) {
            __builtin_trap();
        }
    } catch (const platform::IpcError&) {
    }
    return 0;
}
