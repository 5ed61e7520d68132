// Whether the whole admission request is in, from the head of the first stream and how much of it
// arrived.
#include <gtest/gtest.h>

#include <vector>

#include "kestrand/quic-transport/QUICDirectAdmissionFraming.hpp"

namespace kestrand {
namespace {

using Framing = QUICDirectAdmissionFraming;

TEST(QUICDirectAdmissionFramingTest, ARequestIsInOnceItsAnnouncedBodyIsOrWhenItCanNeverBe) {
    olvista::UUID request{};
    request.bytes.fill(0x17);
    const olvista::QUICDirectAdmissionHeader header(olvista::QUICDirectAdmissionRecordKind::sessionRequest,
                                                    request, 40);
    const auto encoded = header.encoded();
    const std::vector<std::uint8_t> head(encoded.begin(), encoded.end());
    // Filled with 0xff; the cases expect a header made of these bytes not to decode.
    std::vector<std::uint8_t> unreadable(Framing::headerByteCount, 0xff);
    // The header bytes plus the 40-byte body the header announces.
    const std::size_t whole = Framing::headerByteCount + 40;
    const struct {
        const char* name;
        std::vector<std::uint8_t> head;
        std::uint64_t received;
        bool finished;
        bool in;
    } cases[] = {
        {"nothing yet", {}, 0, false, false},
        {"part of the header", std::vector<std::uint8_t>(head.begin(), head.begin() + 10), 10, false, false},
        {"the header, the body not yet", head, Framing::headerByteCount, false, false},
        {"all but a byte of the body", head, whole - 1, false, false},
        {"the whole body", head, whole, false, true},
        {"more than the body", head, whole + 5, false, true},
        {"ended within the header", std::vector<std::uint8_t>(head.begin(), head.begin() + 10), 10, true,
         true},
        {"ended within the body", head, whole - 1, true, true},
        {"a header that does not decode", unreadable, Framing::headerByteCount, false, true},
    };
    // isWhole is true once received reaches whole, as soon as the stream has finished wherever it
    // stopped, or when the head cannot be decoded. Otherwise it keeps waiting, even with the full
    // header in.
    for (const auto& c : cases) {
        EXPECT_EQ(Framing::isWhole(c.head, c.received, c.finished), c.in) << c.name;
    }
    // Decoding the encoded head gives back an equal header, while an undecodable head throws.
    EXPECT_EQ(Framing::header(head), header);
    EXPECT_ANY_THROW(Framing::header(unreadable));
}

}  // namespace
}  // namespace kestrand
