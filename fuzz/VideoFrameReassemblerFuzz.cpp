// Feeds the message layer's video frame reassembler a script of chunks with any timestamp, size,
// offset and content a peer could send, mostly continuing the frame in progress. Whatever frame it
// completes must be exactly the bytes announced, within its maximum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/FuzzInput.hpp"
#include "olvista/messages/VideoFrameReassembler.hpp"

using namespace olvista;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput input(data, size);
    const std::int64_t maximum = 1 + input.u16();
    VideoFrameReassembler reassembler(maximum);
    VideoFrameChunk previous;
    for (int step = 0; step < 512 && !input.empty(); ++step) {
        VideoFrameChunk chunk;
        const auto shape = input.u8();
        if (shape % 4 != 0) {
            // The next piece of the frame in progress (or of a new one), as a sender cuts them.
            chunk.presentationTimestamp = previous.presentationTimestamp;
            chunk.isKeyframe = previous.isKeyframe;
            chunk.totalByteCount =
                shape % 4 == 1 || previous.totalByteCount == 0 ? input.u16() : previous.totalByteCount;
            chunk.byteOffset = shape % 4 == 1 ? 0
                                              : previous.byteOffset +
                                                    static_cast<std::uint32_t>(previous.encodedData.size());
        } else {
            chunk.presentationTimestamp = input.u64();
            chunk.isKeyframe = input.flag();
            chunk.totalByteCount = input.u32();
            chunk.byteOffset = input.u32();
        }
        chunk.encodedData = input.bytes(input.u16() % 4096);
        if (shape == 0xff) {
            reassembler.reset();
        }
        if (const auto frame = reassembler.accept(chunk)) {
            if (frame->encodedData.size() > static_cast<std::size_t>(maximum) ||
                frame->encodedData.size() != chunk.totalByteCount ||
                frame->presentationTimestamp != chunk.presentationTimestamp) {
                std::abort();
            }
        }
        previous = std::move(chunk);
    }
    return 0;
}
