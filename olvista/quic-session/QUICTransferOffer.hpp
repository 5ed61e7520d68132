#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICStreamOpener.hpp"
#include "olvista/quic-session/QUICTransferFeatureRecords.hpp"

namespace olvista {

// The data holder's answer to a transfer request: which side opens the transfer stream and exactly
// how many payload bytes it will carry; control body kind 6.
class QUICTransferOffer {
public:
    struct Clipboard {
        std::string requestIdentifier;
        transfer_records::ClipboardContentType contentType =
            transfer_records::ClipboardContentType::plainText;
        bool operator==(const Clipboard&) const = default;
    };
    struct Drag {
        std::string sessionIdentifier;
        std::int64_t itemIndex = 0;
        bool operator==(const Drag&) const = default;
    };
    struct Screenshot {
        std::string requestIdentifier;
        transfer_records::ScreenshotImageFormat format = transfer_records::ScreenshotImageFormat::png;
        bool operator==(const Screenshot&) const = default;
    };
    struct SharedClipboard {
        std::string requestIdentifier;
        bool operator==(const SharedClipboard&) const = default;
    };
    using Content = std::variant<Clipboard, Drag, Screenshot, SharedClipboard>;

    // The largest body: a clipboard or drag offer with a 128-byte text.
    static constexpr std::size_t maximumControlBodyByteCount = 158;

    // Validates; throws what `validate()` throws.
    QUICTransferOffer(const UUID& operationIdentifier, QUICStreamOpener opener, Content content,
                      std::uint64_t totalByteCount);

    // Reads body kind 6. Throws `QUICControlError::Code::invalidMessage` for a malformed body, then
    // the validation errors of the offer.
    static QUICTransferOffer fromControlBody(std::span<const std::uint8_t> body);

    // Throws `QUICTransferAuthorizationError`: `invalidOffer` for the zero operation,
    // `invalidByteCount` for a size outside the content's range; before that the identifier
    // errors (`ProtocolWireValidationError`, `ControlMessageValidationError::invalidDragTransfer`).
    void validate() const;

    // Validates, then writes body kind 6.
    std::vector<std::uint8_t> controlBody() const;

    const UUID& operationIdentifier() const noexcept { return operationIdentifier_; }
    QUICStreamOpener opener() const noexcept { return opener_; }
    const Content& content() const noexcept { return content_; }
    std::uint64_t totalByteCount() const noexcept { return totalByteCount_; }

    bool operator==(const QUICTransferOffer&) const = default;

private:
    UUID operationIdentifier_;
    QUICStreamOpener opener_;
    Content content_;
    std::uint64_t totalByteCount_;
};

}  // namespace olvista
