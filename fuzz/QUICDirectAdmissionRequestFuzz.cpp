// Reads arbitrary bytes as an admission record on a connection's first stream, as the host does:
// the 48-byte header, then the body it announces. Only admission errors may refuse it, and an
// accepted request must encode back to exactly the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/quic-session/QUICDirectAdmissionError.hpp"
#include "olvista/quic-session/QUICDirectAdmissionRequest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using olvista::QUICDirectAdmissionHeader;
    const std::span<const std::uint8_t> input(data, size);
    if (size < QUICDirectAdmissionHeader::byteCount) {
        return 0;
    }
    try {
        const auto header =
            QUICDirectAdmissionHeader::decode(input.first(QUICDirectAdmissionHeader::byteCount));
        const auto body = input.subspan(QUICDirectAdmissionHeader::byteCount);
        const auto request = olvista::QUICDirectAdmissionRequest::decode(header, body);
        const auto again = request.encoded();
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) {
            std::abort();
        }
    } catch (const olvista::QUICDirectAdmissionError&) {
    }
    return 0;
}
