/*
 * Exercises IpcMessage's wire format: a message is encoded into a frame, its four-byte length
 * prefix is checked and stripped, and the body is decoded back and compared. Encoding repairs text
 * that is not UTF-8 and enforces a caller-given maximum body size. Decoding must throw IpcError
 * with malformedMessage for each of a set of damaged bodies.
 */
#include <gtest/gtest.h>

#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/IpcMessage.hpp"

namespace platform {
namespace {

// Returns the code of the IpcError that decoding throws. If the body decodes instead, the test is
// failed and connectionInvalid is returned, so the caller's comparison with malformedMessage fails
// too.
IpcError::Code decodeError(std::vector<std::uint8_t> body) {
    try {
        (void)IpcMessage::decodeBody(body);
    } catch (const IpcError& error) {
        return error.code;
    }
    ADD_FAILURE() << "decoded";
    return IpcError::Code::connectionInvalid;
}

TEST(IpcMessageTest, RoundTripsEveryValueKind) {
    // One value of each kind: the largest uint64, so all 64 bits must survive, and text with a
    // non-ASCII character.
    const IpcMessage message{IpcMessage::Kind::call, 42,
                             "submitVideoFrame:presentationTimestamp:isKeyframe:withReply:",
                             IpcValues{std::monostate{}, true, std::uint64_t{0xFFFF'FFFF'FFFF'FFFF},
                                       std::string("t\u00e9xt"), std::vector<std::uint8_t>{1, 2, 3}}};
    const auto frame = message.encodeFrame(1024);
    // The prefix is big-endian. Bytes 00 00 01 0A would give 266, which must equal the number of
    // bytes after the prefix.
    const std::size_t length = (std::size_t{frame[0]} << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
    EXPECT_EQ(length, frame.size() - 4);
    EXPECT_EQ(IpcMessage::decodeBody(std::span(frame).subspan(4)), message);
}

// A stray byte in outgoing text is replaced, not allowed to cost the message; what arrives is UTF-8.
TEST(IpcMessageTest, OutgoingTextThatIsNotUTF8IsRepaired) {
    const IpcMessage message{IpcMessage::Kind::oneWay, 0,
                             "reportCaptureFailure:", IpcValues{std::string("capture \xFF failed")}};
    const auto frame = message.encodeFrame(1024);
    const auto decoded = IpcMessage::decodeBody(std::span(frame).subspan(4));
    // The single 0xFF byte becomes a three-byte UTF-8 sequence, so the text arrives two bytes
    // longer than it was sent.
    EXPECT_EQ(std::get<std::string>(decoded.values.at(0)), "capture \xEF\xBF\xBD failed");
}

TEST(IpcMessageTest, EncodingRefusesABodyOverTheMaximum) {
    const IpcMessage message{IpcMessage::Kind::oneWay, 0, "m", IpcValues{std::vector<std::uint8_t>(100)}};
    // The body size under a generous limit. The limit is inclusive: exactly this size passes, and
    // one byte less throws.
    const auto exact = message.encodeFrame(1024).size() - 4;
    EXPECT_NO_THROW((void)message.encodeFrame(exact));
    try {
        (void)message.encodeFrame(exact - 1);
        FAIL();
    } catch (const IpcError& error) {
        EXPECT_EQ(error.code, IpcError::Code::frameTooLarge);
    }
}

TEST(IpcMessageTest, MalformedBodiesAreRefused) {
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"unknown kind", {9, 0, 0, 0, 1, 0, 0}},
        {"truncated identifier", {1, 0, 0}},
        {"method longer than body", {1, 0, 0, 0, 1, 5, 'a', 0}},
        {"method not UTF-8", {1, 0, 0, 0, 1, 1, 0xFF, 0}},
        {"too many values", {3, 0, 0, 0, 0, 0, 17}},
        {"unknown tag", {3, 0, 0, 0, 0, 0, 1, 9}},
        {"Boolean of 2", {3, 0, 0, 0, 0, 0, 1, 1, 2}},
        {"bytes longer than body", {3, 0, 0, 0, 0, 0, 1, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1}},
        {"text not UTF-8", {3, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 1, 0xC0}},
        {"trailing byte", {3, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& [name, body] : cases) {
        EXPECT_EQ(decodeError(body), IpcError::Code::malformedMessage) << name;
    }
}

}  // namespace
}  // namespace platform
