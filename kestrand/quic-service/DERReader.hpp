#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "olvista/core/Error.hpp"

namespace kestrand {

// The DER reader's own errors. They pass through the certificate check unchanged.
struct DERReaderError : olvista::Error {
    enum class Code {
        malformed,                // not a definite, minimal DER encoding, or bytes after the root
        unexpectedFieldType,      // an element of another type than the one asked for
        explicitDefaultValue,     // an optional element encoded with its default value
        unconsumedSequenceNodes,  // a SEQUENCE with elements left over
    };
    DERReaderError(Code code, std::string description) : Error(std::move(description)), code(code) {}
    static DERReaderError unconsumed() {
        return {Code::unconsumedSequenceNodes, "Unconsumed sequence nodes"};
    }
    Code code;
};

// One element of a DER encoding: a view of its complete encoding and of its content.
struct DERNode {
    enum class TagClass : std::uint8_t {
        universal = 0,
        application = 1,
        contextSpecific = 2,
        privateUse = 3
    };
    static constexpr std::uint8_t integerTag = 2;
    static constexpr std::uint8_t bitStringTag = 3;
    static constexpr std::uint8_t oidTag = 6;
    static constexpr std::uint8_t sequenceTag = 16;
    static constexpr std::uint8_t utcTimeTag = 23;
    static constexpr std::uint8_t generalizedTimeTag = 24;

    TagClass tagClass = TagClass::universal;
    bool constructed = false;
    std::uint8_t tagNumber = 0;
    std::span<const std::uint8_t> encoding;
    std::span<const std::uint8_t> content;

    bool is(TagClass cls, std::uint8_t number, bool isConstructed) const {
        return tagClass == cls && tagNumber == number && constructed == isConstructed;
    }
    bool isUniversal(std::uint8_t number, bool isConstructed) const {
        return is(TagClass::universal, number, isConstructed);
    }
};

// A strict DER reader over outside input: single-byte tags, definite minimal lengths, every length
// checked against what is left before anything is read. It never allocates more than one node per
// element of the level being read.
class DERReader {
public:
    // The single root element of `bytes`; trailing bytes are malformed.
    static DERNode parseRoot(std::span<const std::uint8_t> bytes);
    // The children of a constructed node, in order; their encodings must fill the content exactly.
    static std::vector<DERNode> children(const DERNode& node);

    // Walks the children of a constructed node one by one.
    class Sequence {
    public:
        explicit Sequence(const DERNode& node);
        std::optional<DERNode> peek() const;
        std::optional<DERNode> next();
        // Throws `unconsumedSequenceNodes` when elements are left.
        void finish() const;

    private:
        std::vector<DERNode> nodes_;
        std::size_t index_ = 0;
    };

    // The content of a BIT STRING with no unused bits.
    static std::span<const std::uint8_t> bitStringBytes(const DERNode& node);
    // A non-negative INTEGER that fits in 64 bits (minimal encoding required).
    static std::uint64_t smallInteger(const DERNode& node);
    // A UTCTime (YYMMDDHHMMSSZ, 1950 to 2049) or GeneralizedTime (YYYYMMDDHHMMSS[.f]Z) as seconds
    // since 1970; any other element answers none.
    static std::optional<std::int64_t> time(const DERNode& node);
    // Days since 1970-01-01 of a proleptic Gregorian date, and back.
    static std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
    struct CivilDate {
        std::int64_t year;
        unsigned month;
        unsigned day;
    };
    static CivilDate civilFromDays(std::int64_t days);
};

}  // namespace kestrand
