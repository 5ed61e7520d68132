/*
 * Checks QUICTransferOffer, a control-message record that carries an operation UUID, which side
 * opened the stream, one of four content kinds and a total byte count. Each test fills a table of
 * cases and loops over it under SCOPED_TRACE, so a failure names its case. The tests cover
 * encoding and decoding against hand-written hex, the constructor's checks and byte limits for
 * each kind, the decoder's refusal of malformed bytes, and equality. Expected failures go through
 * expectTransferOutcome, which tells the four error types apart by their codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QUICTransferTestSupport.hpp"
#include "olvista/quic-session/QUICTransferOffer.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using namespace transfer_records;
using Auth = QUICTransferAuthorizationError::Code;
using Wire = ProtocolWireValidationError::Code;
using Message = ControlMessageValidationError::Code;
using Control = QUICControlError::Code;
using Offer = QUICTransferOffer;
using O = QUICStreamOpener;
using testsupport::fromHex;

// Parsed once and dereferenced without a check, so the literal must stay a valid UUID. The
// zero-operation case in RefusesMalformedBodies zeroes bytes 0 to 15, which shows that every body
// begins with these 16 bytes.
const UUID kOperation = *UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

// Bodies written out by hand with Python's struct module (big-endian).
TEST(QUICTransferOfferTest, ControlBodiesMatchTheirLayout) {
    // There is one row per content kind. Each total is that kind's upper limit from
    // ValidatesIdentifierThenByteCount, except the drag's 0, and both opener values appear.
    struct Case {
        std::string name;
        O opener;
        Offer::Content content;
        std::uint64_t total;
        std::string hex;
    };
    const Case cases[] = {
        {"clipboard image from the client", O::client, Offer::Clipboard{"clip-1", ClipboardContentType::png},
         16'777'216, "00112233445566778899AABBCCDDEEFF01010006636C69702D31020000000001000000"},
        {"shared clipboard from the host", O::host, Offer::SharedClipboard{"r1"}, 268'435'456,
         "00112233445566778899AABBCCDDEEFF0202000272310000000010000000"},
        {"empty drag item", O::host, Offer::Drag{"drag-7", 3}, 0,
         "00112233445566778899AABBCCDDEEFF02030006647261672D3700030000000000000000"},
        {"screenshot", O::host, Offer::Screenshot{"shot", ScreenshotImageFormat::heic}, 67'108'864,
         "00112233445566778899AABBCCDDEEFF0204000473686F74020000000004000000"},
    };
    // Each case is checked in both directions. The encoder must produce exactly the hex, and
    // decoding that hex must give back an offer equal to the one built.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Offer offer(kOperation, c.opener, c.content, c.total);
        EXPECT_EQ(offer.controlBody(), fromHex(c.hex));
        EXPECT_EQ(Offer::fromControlBody(fromHex(c.hex)), offer);
    }
}

// An empty identifier with a 0 total reports requestIdentifierEmpty, not invalidByteCount, so the
// identifier is checked first. Accepted totals are clipboard 1 to 16,777,216, drag 0 to
// 8,589,934,592 with item below 64, screenshot 1 to 67,108,864, and shared clipboard 1 to
// 268,435,456. Each limit is tested at the edge and one past it.
TEST(QUICTransferOfferTest, ValidatesIdentifierThenByteCount) {
    // One character past the 128-character identifier used to build the largest accepted body in
    // RefusesMalformedBodies.
    const std::string tooLong(129, 'x');
    struct Case {
        std::string name;
        UUID operation;
        Offer::Content content;
        std::uint64_t total;
        TransferOutcome expected;
    };
    const Case cases[] = {
        {"zero operation", UUID{}, Offer::Clipboard{"c", ClipboardContentType::plainText}, 5,
         Auth::invalidOffer},
        {"clipboard of 0 bytes", kOperation, Offer::Clipboard{"c", ClipboardContentType::plainText}, 0,
         Auth::invalidByteCount},
        {"clipboard of 16 MiB",
         kOperation,
         Offer::Clipboard{"c", ClipboardContentType::plainText},
         16'777'216,
         {}},
        {"clipboard above 16 MiB", kOperation, Offer::Clipboard{"c", ClipboardContentType::plainText},
         16'777'217, Auth::invalidByteCount},
        {"clipboard identifier before count", kOperation, Offer::Clipboard{"", ClipboardContentType::png}, 0,
         Wire::requestIdentifierEmpty},
        {"drag of 0 bytes", kOperation, Offer::Drag{"d", 0}, 0, {}},
        {"drag of 8 GiB", kOperation, Offer::Drag{"d", 63}, 8'589'934'592, {}},
        {"drag above 8 GiB", kOperation, Offer::Drag{"d", 63}, 8'589'934'593, Auth::invalidByteCount},
        {"drag item 64", kOperation, Offer::Drag{"d", 64}, 1, Message::invalidDragTransfer},
        {"drag session too long", kOperation, Offer::Drag{tooLong, 0}, 1, Wire::requestIdentifierTooLong},
        {"screenshot of 64 MiB",
         kOperation,
         Offer::Screenshot{"s", ScreenshotImageFormat::png},
         67'108'864,
         {}},
        {"screenshot above 64 MiB", kOperation, Offer::Screenshot{"s", ScreenshotImageFormat::png},
         67'108'865, Auth::invalidByteCount},
        {"screenshot of 0 bytes", kOperation, Offer::Screenshot{"s", ScreenshotImageFormat::png}, 0,
         Auth::invalidByteCount},
        {"shared clipboard of 256 MiB", kOperation, Offer::SharedClipboard{"r"}, 268'435'456, {}},
        {"shared clipboard above 256 MiB", kOperation, Offer::SharedClipboard{"r"}, 268'435'457,
         Auth::invalidByteCount},
        {"shared clipboard of 0 bytes", kOperation, Offer::SharedClipboard{"r"}, 0, Auth::invalidByteCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds and discards the offer, because only the thrown error or its absence matters.
        // Every row uses the host opener, so the opener plays no part in these outcomes.
        expectTransferOutcome([&] { Offer(c.operation, O::host, c.content, c.total); }, c.expected);
    }
}

// Faults in the byte layout come out as QUICControlError invalidMessage. A body that parses but
// holds a value the constructor refuses keeps the constructor's own error instead, as the
// zero-operation and item-64 rows show.
TEST(QUICTransferOfferTest, RefusesMalformedBodies) {
    const auto drag = fromHex("00112233445566778899AABBCCDDEEFF02030006647261672D3700030000000000000000");
    // Both helpers take the vector by value, so each case changes its own copy and the drag body
    // stays intact for the next row.
    auto patched = [](std::vector<std::uint8_t> bytes, std::size_t index, std::uint8_t value) {
        bytes[index] = value;
        return bytes;
    };
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    auto trailing = drag;
    trailing.push_back(0);
    std::vector<std::uint8_t> zeroOperation = drag;
    std::fill(zeroOperation.begin(), zeroOperation.begin() + 16, 0);
    const std::string longest(128, 'a');
    // A drag offer with a 128-character identifier. The final check requires its size to equal
    // maximumControlBodyByteCount, so a change to the layout or to the limits must change that
    // constant too.
    const auto largest = Offer(kOperation, O::client, Offer::Drag{longest, 1}, 1).controlBody();
    auto tooLarge = largest;
    tooLarge.push_back(0);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> body;
        TransferOutcome expected;
    };
    // The case names tie byte 16 to the opener, 17 to the content kind, 19 to the text length and
    // 27 to the drag item. Openers 0 and 3 and kinds 0 and 5 are outside the accepted values.
    const Case cases[] = {
        {"largest body", largest, {}},
        {"one byte past the largest body", tooLarge, Control::invalidMessage},
        {"trailing byte", trailing, Control::invalidMessage},
        {"truncated count", cut(drag, drag.size() - 1), Control::invalidMessage},
        {"opener 0", patched(drag, 16, 0), Control::invalidMessage},
        {"opener 3", patched(drag, 16, 3), Control::invalidMessage},
        {"content kind 0", patched(drag, 17, 0), Control::invalidMessage},
        {"content kind 5", patched(drag, 17, 5), Control::invalidMessage},
        {"text length 0", patched(drag, 19, 0), Control::invalidMessage},
        {"zero operation", zeroOperation, Auth::invalidOffer},
        {"drag item 64", patched(drag, 27, 64), Message::invalidDragTransfer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectTransferOutcome([&] { Offer::fromControlBody(c.body); }, c.expected);
    }
    EXPECT_EQ(largest.size(), Offer::maximumControlBodyByteCount);
}

// Each unequal offer differs from base in one thing only: opener, image format, identifier, byte
// count, or content kind with the same identifier text.
TEST(QUICTransferOfferTest, ComparesEveryField) {
    const Offer base(kOperation, O::host, Offer::Screenshot{"s", ScreenshotImageFormat::png}, 10);
    EXPECT_EQ(base, Offer(kOperation, O::host, Offer::Screenshot{"s", ScreenshotImageFormat::png}, 10));
    EXPECT_NE(base, Offer(kOperation, O::client, Offer::Screenshot{"s", ScreenshotImageFormat::png}, 10));
    EXPECT_NE(base, Offer(kOperation, O::host, Offer::Screenshot{"s", ScreenshotImageFormat::heic}, 10));
    EXPECT_NE(base, Offer(kOperation, O::host, Offer::Screenshot{"t", ScreenshotImageFormat::png}, 10));
    EXPECT_NE(base, Offer(kOperation, O::host, Offer::Screenshot{"s", ScreenshotImageFormat::png}, 11));
    EXPECT_NE(base, Offer(kOperation, O::host, Offer::SharedClipboard{"s"}, 10));
}

}  // namespace
}  // namespace olvista
