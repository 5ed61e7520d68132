// Reads the input as a transfer request, offer and operation body. Whatever decodes must encode
// back to exactly the same bytes; everything else must fail with the records' own errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "olvista/core/ProtocolWireValidation.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"
#include "olvista/quic-session/QUICControlError.hpp"
#include "olvista/quic-session/QUICTransferAuthorizationError.hpp"
#include "olvista/quic-session/QUICTransferOffer.hpp"
#include "olvista/quic-session/QUICTransferOperationBody.hpp"
#include "olvista/quic-session/QUICTransferRequest.hpp"

namespace {

// Aborting turns a failed round-trip comparison into a crash that the fuzzer records.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Only the four listed error types count as a clean refusal; any other exception escapes to the
// fuzzer, and a failed require aborts.
template <typename Decode>
void tryDecode(Decode&& decode) {
    try {
        decode();
    } catch (const olvista::QUICControlError&) {
    } catch (const olvista::QUICTransferAuthorizationError&) {
    } catch (const olvista::ProtocolWireValidationError&) {
    } catch (const olvista::ControlMessageValidationError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace olvista;
    const std::span<const std::uint8_t> body(data, size);
    // A vector copy lets the encoded results be compared with == against the whole input.
    const std::vector<std::uint8_t> bytes(body.begin(), body.end());
    // Each record type is tried on the whole body on its own, so one type refusing the input does
    // not stop the others.
    tryDecode([&] { require(QUICTransferRequest::fromControlBody(body).controlBody() == bytes); });
    tryDecode([&] { require(QUICTransferOffer::fromControlBody(body).controlBody() == bytes); });
    tryDecode([&] {
        // The identifier must re-encode to exactly the input, so no decoded input may carry bytes
        // the identifier body leaves out.
        const auto identifier = transferOperationIdentifier(body);
        const auto encoded = transferOperationIdentifierBody(identifier);
        require(std::vector<std::uint8_t>(encoded.begin(), encoded.end()) == bytes);
    });
    return 0;
}
