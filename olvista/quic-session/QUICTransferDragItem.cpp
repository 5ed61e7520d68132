/*
 * Checks one drag item against the ledger's limits; every fault, whether index, name, type or
 * size, raises the same `invalidDragItem` code.
 */
#include "olvista/quic-session/QUICTransferDragItem.hpp"

#include "olvista/messages/ControlMessageValidationError.hpp"

namespace olvista {

void QUICTransferDragItem::validate(std::int64_t expectedIndex) const {
    const auto nameBytes = static_cast<std::int64_t>(name.size());
    const auto typeBytes = static_cast<std::int64_t>(typeIdentifier.size());
    const bool badName = nameBytes < 1 || nameBytes > maximumNameByteCount ||
                         name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
                         name == "." || name == "..";
    const bool badType = typeBytes < 1 || typeBytes > maximumTypeIdentifierByteCount;
    // An unknown size passes; a known one must fit the kind, so a 40 MiB text item fails while a
    // 40 MiB file passes.
    const bool badSize = byteCount && (*byteCount < 0 || *byteCount > maximumByteCount ||
                                       (kind != Kind::file && *byteCount > maximumInlineByteCount));
    if (index != expectedIndex || badName || badType || badSize) {
        throw ControlMessageValidationError(ControlMessageValidationError::Code::invalidDragItem);
    }
}

}  // namespace olvista
