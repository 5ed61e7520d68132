/*
 * Parses DER into nodes whose spans point into the caller's buffer. readNode decodes one tag,
 * length and value; parseRoot requires exactly one node that fills the input; children and
 * Sequence walk the content of a constructed node. The helpers check and decode bit strings, small
 * non-negative integers, and UTC or generalized times as seconds since 1970-01-01. Every fault
 * throws DERReaderError: malformed for a bad encoding, unexpectedFieldType for the wrong kind of
 * node.
 */
#include "kestrand/quic-service/DERReader.hpp"

#include "olvista/core/ByteReader.hpp"

namespace kestrand {
namespace {

[[noreturn]] void malformed() {
    throw DERReaderError(DERReaderError::Code::malformed, "malformed DER encoding");
}

[[noreturn]] void wrongType() {
    throw DERReaderError(DERReaderError::Code::unexpectedFieldType, "unexpected DER field type");
}

// E.g. 30 82 01 00 opens a constructed node with 256 content bytes. Its encoding span covers tag
// through content, and both spans are cut from `all`.
DERNode readNode(olvista::ByteReader& reader, std::span<const std::uint8_t> all) {
    const std::size_t start = reader.position();
    const std::uint8_t identifier = reader.readU8();
    if ((identifier & 0x1F) == 0x1F)
        malformed();  // multi-byte tags never occur in a certificate we accept
    const std::uint8_t first = reader.readU8();
    std::size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        // In the long form, the low seven bits count the big-endian length bytes that follow.
        const std::size_t count = first & 0x7F;
        if (count == 0 || count > 4)
            malformed();  // indefinite, or longer than any input we take
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | reader.readU8();
        // Minimal form: the long form only from 128 on, and no leading zero byte.
        if (length < 0x80 || (count > 1 && (length >> ((count - 1) * 8)) == 0))
            malformed();
    }
    // The whole content must be present before any span is taken.
    if (!reader.canRead(length))
        malformed();
    const std::size_t contentStart = reader.position();
    reader.skip(length);
    DERNode node;
    // The top two bits give the class, bit 0x20 marks a constructed node, and the low five bits
    // give the tag number.
    node.tagClass = static_cast<DERNode::TagClass>(identifier >> 6);
    node.constructed = (identifier & 0x20) != 0;
    node.tagNumber = identifier & 0x1F;
    node.encoding = all.subspan(start, reader.position() - start);
    node.content = all.subspan(contentStart, length);
    return node;
}

// Reads count ASCII digits as a decimal number and returns false at the first non-digit. The
// caller keeps the range within text.
bool digits(std::span<const std::uint8_t> text, std::size_t offset, std::size_t count, unsigned& value) {
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = text[offset + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

}  // namespace

DERNode DERReader::parseRoot(std::span<const std::uint8_t> bytes) {
    // The reader's failure handler turns any over-read into a malformed error.
    olvista::ByteReader reader(bytes, [] { malformed(); });
    DERNode root = readNode(reader, bytes);
    if (!reader.atEnd())
        malformed();
    return root;
}

std::vector<DERNode> DERReader::children(const DERNode& node) {
    if (!node.constructed)
        wrongType();
    std::vector<DERNode> result;
    olvista::ByteReader reader(node.content, [] { malformed(); });
    // Each child's spans point into the parent's content, so they share the parent's buffer.
    while (!reader.atEnd())
        result.push_back(readNode(reader, node.content));
    return result;
}

DERReader::Sequence::Sequence(const DERNode& node) : nodes_(children(node)) {}

std::optional<DERNode> DERReader::Sequence::peek() const {
    if (index_ >= nodes_.size())
        return std::nullopt;
    return nodes_[index_];
}

std::optional<DERNode> DERReader::Sequence::next() {
    auto node = peek();
    if (node)
        ++index_;
    return node;
}

// Throws when elements were left unread, so extra fields are rejected.
void DERReader::Sequence::finish() const {
    if (index_ != nodes_.size())
        throw DERReaderError::unconsumed();
}

std::span<const std::uint8_t> DERReader::bitStringBytes(const DERNode& node) {
    if (!node.isUniversal(DERNode::bitStringTag, false))
        wrongType();
    if (node.content.empty())
        malformed();
    // The first content byte counts unused trailing bits.
    if (node.content[0] != 0)
        wrongType();  // only whole-byte strings carry keys and signatures
    return node.content.subspan(1);
}

std::uint64_t DERReader::smallInteger(const DERNode& node) {
    if (!node.isUniversal(DERNode::integerTag, false))
        wrongType();
    const auto content = node.content;
    if (content.empty())
        malformed();
    // Rejects a redundant leading 00 or FF; e.g. 00 7F is malformed, while 00 80 reads as 128.
    if (content.size() > 1 &&
        ((content[0] == 0 && content[1] < 0x80) || (content[0] == 0xFF && content[1] >= 0x80)))
        malformed();
    if (content[0] >= 0x80)
        wrongType();  // negative
    // Allows at most eight magnitude bytes, plus a leading zero, so the value fits in 64 bits.
    if (content.size() > 9 || (content.size() == 9 && content[0] != 0))
        wrongType();
    std::uint64_t value = 0;
    for (auto byte : content)
        value = (value << 8) | byte;
    return value;
}

std::optional<std::int64_t> DERReader::time(const DERNode& node) {
    const auto text = node.content;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::size_t offset = 0;
    if (node.isUniversal(DERNode::utcTimeTag, false)) {
        if (text.size() != 13 || text[12] != 'Z' || !digits(text, 0, 2, year))
            return std::nullopt;
        // Years 00–49 map to 2000–2049 and 50–99 map to 1950–1999.
        year += year < 50 ? 2000 : 1900;
        offset = 2;
    } else if (node.isUniversal(DERNode::generalizedTimeTag, false)) {
        if (text.size() < 15 || text.back() != 'Z' || !digits(text, 0, 4, year))
            return std::nullopt;
        offset = 4;
        if (text.size() > 15) {
            // Fractional seconds are read past and ignored.
            if (text[14] != '.' || text.size() < 17)
                return std::nullopt;
            unsigned ignored = 0;
            // Every character between the dot and the final Z must be a digit, and the size check
            // requires at least one.
            for (std::size_t i = 15; i + 1 < text.size(); ++i)
                if (!digits(text, i, 1, ignored))
                    return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!digits(text, offset, 2, month) || !digits(text, offset + 2, 2, day) ||
        !digits(text, offset + 4, 2, hour) || !digits(text, offset + 6, 2, minute) ||
        !digits(text, offset + 8, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // E.g. UTCTime 700101000000Z gives 0.
    return daysFromCivil(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
}

std::int64_t DERReader::daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years count from March so the leap day ends the year, which means January and February
    // belong to the previous year.
    year -= month <= 2 ? 1 : 0;
    // 146'097 days make one 400-year cycle, and the era is floored so that negative years work.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    // The (153m+2)/5 term counts the days before each month of the March-based year.
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719'468 moves the origin to 1970-01-01: that date gives era 4 and doe 135'080, and 4 ×
    // 146'097 + 135'080 − 719'468 = 0.
    return era * 146'097 + doe - 719'468;
}

// Inverts daysFromCivil with the same March-based eras, turning days since 1970-01-01 back into
// year, month and day.
DERReader::CivilDate DERReader::civilFromDays(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t doe = days - era * 146'097;
    // The divisions take out the leap days within the era, which leaves the year of the era.
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace kestrand
