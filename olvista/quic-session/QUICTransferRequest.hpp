#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICTransferFeatureRecords.hpp"

namespace olvista {

// One side's request for a piece of feature data (clipboard contents, a dragged item, a
// screenshot, a shared-clipboard item) to travel over a transfer stream; control body kind 5.
class QUICTransferRequest {
public:
    // `clipboard`, `drag`, `screenshot` or `sharedClipboard`, in that order.
    using Content =
        std::variant<transfer_records::ClipboardRequest, transfer_records::DragTransferRequest,
                     transfer_records::ScreenshotCaptureRequest, transfer_records::SharedClipboardFetch>;

    // The largest body: a shared-clipboard fetch with three 128-byte texts.
    static constexpr std::size_t maximumControlBodyByteCount = 409;

    // Validates; throws what `validate()` throws.
    QUICTransferRequest(const UUID& operationIdentifier, Content request);

    // Reads body kind 5. Throws `QUICControlError::Code::invalidMessage` for a body that is too
    // long, truncated, has a bad kind, enumeration or text, or trailing bytes; then the validation
    // errors of the request.
    static QUICTransferRequest fromControlBody(std::span<const std::uint8_t> body);

    // Throws `QUICTransferAuthorizationError::invalidRequest` for the zero operation or a
    // cancelling drag request, `ProtocolWireValidationError` for a bad request identifier and
    // `ControlMessageValidationError` for the feature record's own faults.
    void validate() const;

    // Validates, then writes body kind 5.
    std::vector<std::uint8_t> controlBody() const;

    const UUID& operationIdentifier() const noexcept { return operationIdentifier_; }
    const Content& request() const noexcept { return request_; }

    bool operator==(const QUICTransferRequest&) const = default;

private:
    UUID operationIdentifier_;
    Content request_;
};

}  // namespace olvista
