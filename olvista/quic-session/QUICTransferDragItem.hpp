#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace olvista {

// One item of a drag session as the transfer ledger needs it: which item, what kind, its name and
// type and, when known, its size. It stands in for the drag-and-drop family's item record, with
// the same fields and rules, until that family is part of the library.
struct QUICTransferDragItem {
    enum class Kind : std::uint8_t { file, text, url };

    static constexpr std::int64_t maximumNameByteCount = 255;
    static constexpr std::int64_t maximumTypeIdentifierByteCount = 256;
    static constexpr std::int64_t maximumByteCount = 8LL * 1024 * 1024 * 1024;
    // Text and URL items travel whole in memory.
    static constexpr std::int64_t maximumInlineByteCount = 32LL * 1024 * 1024;

    std::int64_t index = 0;
    Kind kind = Kind::file;
    std::string name;
    std::string typeIdentifier;
    std::optional<std::int64_t> byteCount;
    std::optional<bool> isDirectory;

    // Throws `ControlMessageValidationError::Code::invalidDragItem` for another index, a name that is
    // empty, longer than 255 bytes, holds "/" or NUL or is "." or "..", a type identifier of 0 or
    // more than 256 bytes, or a size below 0, above 8 GiB, or above 32 MiB for a non-file item.
    void validate(std::int64_t expectedIndex) const;

    bool operator==(const QUICTransferDragItem&) const = default;
};

}  // namespace olvista
