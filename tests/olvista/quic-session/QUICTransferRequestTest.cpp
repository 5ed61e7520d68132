/*
 * Checks QUICTransferRequest, which pairs an operation UUID with one of four request kinds:
 * clipboard, shared clipboard fetch, drag transfer and screenshot capture. The tests pin the byte
 * layout against hand-written hex in both directions, the size of the largest body, the order in
 * which the constructor reports problems, and the decoder's refusal of malformed bytes. They also
 * check that region doubles survive a round trip bit for bit. Expected failures go through
 * expectTransferOutcome, which separates authorization, wire, message and control errors by code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "QUICTransferTestSupport.hpp"
#include "olvista/quic-session/QUICTransferRequest.hpp"
#include "tests/support/Hex.hpp"

namespace olvista {
namespace {

using namespace olvista::testing;
using namespace transfer_records;
using Auth = QUICTransferAuthorizationError::Code;
using Wire = ProtocolWireValidationError::Code;
using Message = ControlMessageValidationError::Code;
using Control = QUICControlError::Code;
using testsupport::fromHex;

const UUID kOperation = *UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

// Takes the vector by value, so the caller's body is left unchanged.
std::vector<std::uint8_t> withTrailingByte(std::vector<std::uint8_t> bytes) {
    bytes.push_back(0);
    return bytes;
}

// Bodies written out by hand with Python's struct module (big-endian, IEEE 754 doubles).
TEST(QUICTransferRequestTest, ControlBodiesMatchTheirLayout) {
    struct Case {
        std::string name;
        QUICTransferRequest::Content content;
        std::string hex;
    };
    // Covers every request kind and all three screenshot targets. The region row is split across
    // adjacent string literals, which the compiler joins into one string before fromHex sees it.
    const Case cases[] = {
        {"clipboard to the client", ClipboardRequest{"clip-1", ClipboardRequest::Direction::toClient},
         "00112233445566778899AABBCCDDEEFF010006636C69702D3102"},
        {"shared clipboard fetch", SharedClipboardFetch{"r1", "o1", 15, "public.png"},
         "00112233445566778899AABBCCDDEEFF020002723100026F31000F000A7075626C69632E706E67"},
        {"drag item resumed at chunk 2", DragTransferRequest{"drag-7", 3, false, 2},
         "00112233445566778899AABBCCDDEEFF030006647261672D37000300000002"},
        {"screenshot of a region",
         ScreenshotCaptureRequest{"shot", ScreenshotRegion{-10.5, 20, 1920, 1080},
                                  ScreenshotImageFormat::heic, true},
         "00112233445566778899AABBCCDDEEFF04000473686F74020102C0250000000000004034000000000000409E00000000000"
         "0"
         "4090E00000000000"},
        {"screenshot of a window",
         ScreenshotCaptureRequest{"shot", ScreenshotWindow{0xDEADBEEF}, ScreenshotImageFormat::png, false},
         "00112233445566778899AABBCCDDEEFF04000473686F74010003DEADBEEF"},
        {"screenshot of the display",
         ScreenshotCaptureRequest{"shot", ScreenshotDisplay{}, ScreenshotImageFormat::png, true},
         "00112233445566778899AABBCCDDEEFF04000473686F74010101"},
    };
    // Each row must encode to its hex exactly and decode back to an equal request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUICTransferRequest request(kOperation, c.content);
        EXPECT_EQ(request.controlBody(), fromHex(c.hex));
        EXPECT_EQ(QUICTransferRequest::fromControlBody(fromHex(c.hex)), request);
    }
}

// Three identifiers of 128 characters each with item 0 give a 409-byte body. Appending one byte
// must be refused as invalidMessage rather than parsed.
TEST(QUICTransferRequestTest, LargestBodyIsAFullSharedClipboardFetch) {
    const std::string longest(128, 'a');
    const QUICTransferRequest request(kOperation, SharedClipboardFetch{longest, longest, 0, longest});
    const auto body = request.controlBody();
    EXPECT_EQ(body.size(), 409u);
    EXPECT_EQ(QUICTransferRequest::fromControlBody(body), request);
    auto tooLong = body;
    tooLong.push_back(0);
    expectTransferOutcome([&] { QUICTransferRequest::fromControlBody(tooLong); }, Control::invalidMessage);
}

// A zero operation is reported before an empty identifier, and an empty identifier before a bad
// item, window, chunk or type. For a cancelling drag, a non-zero resume point is reported before
// the cancel itself. Accepted values are identifiers of 1 to 128 characters, drag item 0 to 63,
// chunk 0 to 32,767, region coordinates within plus or minus 1,000,000, and shared clipboard item
// 0 to 15. A width of 0.5 is refused, as are NaN and infinity.
TEST(QUICTransferRequestTest, ValidatesInOrder) {
    const std::string longest(128, 'x');
    const std::string tooLong(129, 'x');
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Only the region varies between calls, so each region row passes or fails on its numbers
    // alone.
    auto region = [](double x, double y, double width, double height) {
        return ScreenshotCaptureRequest{"shot", ScreenshotRegion{x, y, width, height},
                                        ScreenshotImageFormat::png, false};
    };
    struct Case {
        std::string name;
        UUID operation;
        QUICTransferRequest::Content content;
        TransferOutcome expected;
    };
    const Case cases[] = {
        {"zero operation before content", UUID{}, ClipboardRequest{"", ClipboardRequest::Direction::toHost},
         Auth::invalidRequest},
        {"clipboard", kOperation, ClipboardRequest{longest, ClipboardRequest::Direction::toHost}, {}},
        {"clipboard without identifier", kOperation,
         ClipboardRequest{"", ClipboardRequest::Direction::toHost}, Wire::requestIdentifierEmpty},
        {"clipboard identifier too long", kOperation,
         ClipboardRequest{tooLong, ClipboardRequest::Direction::toHost}, Wire::requestIdentifierTooLong},
        {"drag", kOperation, DragTransferRequest{"d", 63, false, 32'767}, {}},
        {"drag cancelling", kOperation, DragTransferRequest{"d", 1, true, 0}, Auth::invalidRequest},
        {"drag cancelling with a resume point", kOperation, DragTransferRequest{"d", 1, true, 1},
         Message::invalidDragTransfer},
        {"drag item 64", kOperation, DragTransferRequest{"d", 64, false, 0}, Message::invalidDragTransfer},
        {"drag chunk 32768", kOperation, DragTransferRequest{"d", 0, false, 32'768},
         Message::invalidDragTransfer},
        {"drag without session", kOperation, DragTransferRequest{"", 64, true, 0},
         Wire::requestIdentifierEmpty},
        {"screenshot window 0", kOperation,
         ScreenshotCaptureRequest{"s", ScreenshotWindow{0}, ScreenshotImageFormat::png, false},
         Message::invalidScreenshotRequest},
        {"screenshot identifier first", kOperation,
         ScreenshotCaptureRequest{"", ScreenshotWindow{0}, ScreenshotImageFormat::png, false},
         Wire::requestIdentifierEmpty},
        {"region at the coordinate limit", kOperation, region(-1'000'000, 1'000'000, 1, 1), {}},
        {"region past the coordinate limit", kOperation, region(1'000'000.5, 0, 1, 1),
         Message::invalidScreenshotRequest},
        {"region half a point wide", kOperation, region(0, 0, 0.5, 10), Message::invalidScreenshotRequest},
        {"region with NaN", kOperation, region(nan, 0, 1, 1), Message::invalidScreenshotRequest},
        {"region with infinity", kOperation, region(0, 0, infinity, 1), Message::invalidScreenshotRequest},
        {"shared clipboard item 15",
         kOperation,
         SharedClipboardFetch{"r", "o", 15, "public.utf8-plain-text"},
         {}},
        {"shared clipboard item 16", kOperation, SharedClipboardFetch{"r", "o", 16, "public.png"},
         Message::invalidSharedClipboardFetch},
        {"shared clipboard bad type", kOperation, SharedClipboardFetch{"r", "o", 0, "public png"},
         Message::invalidSharedClipboardFetch},
        {"shared clipboard empty type", kOperation, SharedClipboardFetch{"r", "o", 0, ""},
         Message::invalidSharedClipboardFetch},
        {"shared clipboard offer identifier", kOperation, SharedClipboardFetch{"r", "", 99, ""},
         Wire::requestIdentifierEmpty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructs and discards the request; only whether it throws, and what, is checked.
        expectTransferOutcome([&] { QUICTransferRequest(c.operation, c.content); }, c.expected);
    }
}

TEST(QUICTransferRequestTest, RefusesMalformedBodies) {
    const auto clipboard = fromHex("00112233445566778899AABBCCDDEEFF010006636C69702D3102");
    const auto screenshot = fromHex("00112233445566778899AABBCCDDEEFF04000473686F74010101");
    // Both helpers work on copies, so every row starts from the unchanged clipboard or
    // display-screenshot body.
    auto patched = [](std::vector<std::uint8_t> bytes, std::size_t index, std::uint8_t value) {
        bytes[index] = value;
        return bytes;
    };
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> body;
        TransferOutcome expected;
    };
    // Every structural fault maps to invalidMessage. These include a wrong length, kinds 0 and 5,
    // a text length of 0 or 129 written across indices 17 and 18, direction 0 or 3, and bytes that
    // are not valid UTF-8. In the screenshot body, the last three bytes are format, cursor flag
    // and target.
    const Case cases[] = {
        {"trailing byte", withTrailingByte(clipboard), Control::invalidMessage},
        {"truncated", cut(clipboard, clipboard.size() - 1), Control::invalidMessage},
        {"only the operation", cut(clipboard, 16), Control::invalidMessage},
        {"empty", {}, Control::invalidMessage},
        {"kind 0", patched(clipboard, 16, 0), Control::invalidMessage},
        {"kind 5", patched(clipboard, 16, 5), Control::invalidMessage},
        {"text length 0", patched(patched(clipboard, 17, 0), 18, 0), Control::invalidMessage},
        {"text length 129", patched(patched(clipboard, 17, 0), 18, 129), Control::invalidMessage},
        {"direction 0", patched(clipboard, clipboard.size() - 1, 0), Control::invalidMessage},
        {"direction 3", patched(clipboard, clipboard.size() - 1, 3), Control::invalidMessage},
        {"invalid UTF-8", patched(clipboard, 19, 0xC0), Control::invalidMessage},
        {"shows cursor 2", patched(screenshot, screenshot.size() - 2, 2), Control::invalidMessage},
        {"target 4", patched(screenshot, screenshot.size() - 1, 4), Control::invalidMessage},
        {"format 3", patched(screenshot, screenshot.size() - 3, 3), Control::invalidMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectTransferOutcome([&] { QUICTransferRequest::fromControlBody(c.body); }, c.expected);
    }
    // Well formed, but the record's own check fails: its error passes through.
    std::vector<std::uint8_t> zero(clipboard);
    // Zeroing the first 16 bytes leaves the layout valid, so the failure comes from the operation
    // check.
    std::fill(zero.begin(), zero.begin() + 16, 0);
    expectTransferOutcome([&] { QUICTransferRequest::fromControlBody(zero); }, Auth::invalidRequest);
    // A well-formed drag body whose item is 64. The parser accepts it, and the record's check
    // refuses it.
    const auto dragItem64 = fromHex("00112233445566778899AABBCCDDEEFF030006647261672D37004000000000");
    expectTransferOutcome([&] { QUICTransferRequest::fromControlBody(dragItem64); },
                          Message::invalidDragTransfer);
}

// The decoded result is read through std::get, which throws std::bad_variant_access if the decoded
// kind is not a drag. The cancel flag must come back false.
TEST(QUICTransferRequestTest, DecodedDragRequestsNeverCancel) {
    const auto decoded = QUICTransferRequest::fromControlBody(
        fromHex("00112233445566778899AABBCCDDEEFF030006647261672D37000300000000"));
    EXPECT_FALSE(std::get<DragTransferRequest>(decoded.request()).cancels);
    EXPECT_EQ(decoded.operationIdentifier(), kOperation);
}

// Each value is chosen to expose lossy encoding. Negative zero compares equal to 0.0, so only its
// sign bit can show it survived. denorm_min is the smallest positive double, 1.0000000000000002 is
// the next double above 1, and the height sits just below 1,000,000.
TEST(QUICTransferRequestTest, RegionDoublesKeepTheirBitPatterns) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const QUICTransferRequest request(
        kOperation,
        ScreenshotCaptureRequest{"s", ScreenshotRegion{-0.0, tiny, 1.0000000000000002, 999'999.9999999999},
                                 ScreenshotImageFormat::png, false});
    const auto decoded = QUICTransferRequest::fromControlBody(request.controlBody());
    const auto& region =
        std::get<ScreenshotRegion>(std::get<ScreenshotCaptureRequest>(decoded.request()).target);
    EXPECT_TRUE(std::signbit(region.x));
    EXPECT_EQ(region.y, tiny);
    EXPECT_EQ(region.width, 1.0000000000000002);
    EXPECT_EQ(region.height, 999'999.9999999999);
}

}  // namespace
}  // namespace olvista
