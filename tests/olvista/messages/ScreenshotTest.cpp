/*
 * Tests for the screenshot messages, and for rebuilding an image from its chunks. A capture target
 * is encoded as an object with exactly one known key that names its case. Requests, results and
 * transfers each keep their own bounds, and an empty request identifier is reported before any
 * other fault. ScreenshotImage cuts bytes into chunk-sized transfers, and
 * ScreenshotTransferAssembler takes them back in order. It returns the image only on the last
 * chunk and clears itself after any sequence error. The fixture builds a three-chunk image so each
 * assembly case can feed chunks in and out of order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "olvista/messages/ScreenshotTransferAssembler.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

using control_message::ScreenshotCaptureRequest;
using control_message::ScreenshotCaptureResult;
using control_message::ScreenshotTransfer;
using Region = screenshot_capture_target::Region;
using Window = screenshot_capture_target::Window;
using Display = screenshot_capture_target::Display;
using Code = ControlMessageValidationError::Code;
using testing::expectError;
using testing::passes;
using testing::wire;
using WireCode = ProtocolWireValidationError::Code;

// This is the chunk size the cases rely on: 262,144 bytes fit in one chunk, and one byte more
// needs two. 256 such chunks give the 67,108,864-byte image limit.
constexpr std::int64_t chunk = 262'144;
constexpr double infinity = std::numeric_limits<double>::infinity();

TEST(ScreenshotCaptureTarget, IsAOneMemberObjectNamedAfterTheCase) {
    EXPECT_EQ(decodeJson<ScreenshotCaptureTarget>(R"({"display":{}})"), ScreenshotCaptureTarget(Display{}));
    EXPECT_EQ(decodeJson<ScreenshotCaptureTarget>(R"({"window":{"identifier":7}})"),
              ScreenshotCaptureTarget(Window{7}));
    // Unknown keys inside the case object and beside it are ignored. The one-key rule counts only
    // the known case names, and none or two of them fail as typeMismatch.
    EXPECT_EQ(decodeJson<ScreenshotCaptureTarget>(R"({"display":{"a":1},"note":3})"),
              ScreenshotCaptureTarget(Display{}));
    // Region coordinates are encoded as doubles, with keys in sorted order.
    EXPECT_EQ(encodeJson(ScreenshotCaptureTarget(Region{1, 2, 3, 4})),
              R"({"region":{"height":4.0,"width":3.0,"x":1.0,"y":2.0}})");
    for (const char* text : {R"({})", R"({"display":{},"window":{"identifier":1}})", R"({"other":{}})"}) {
        SCOPED_TRACE(text);
        try {
            decodeJson<ScreenshotCaptureTarget>(std::string_view(text));
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.code, DecodingError::Code::typeMismatch);
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    // A negative window identifier fails as dataCorrupted, while a region missing its height fails
    // as keyNotFound.
    expectError(DecodingError::Code::dataCorrupted,
                [] { decodeJson<ScreenshotCaptureTarget>(R"({"window":{"identifier":-1}})"); });
    expectError(DecodingError::Code::keyNotFound,
                [] { decodeJson<ScreenshotCaptureTarget>(R"({"region":{"x":1,"y":2,"width":3}})"); });
}

TEST(ScreenshotCaptureRequest, TargetRules) {
    auto request = [](ScreenshotCaptureTarget target, std::string identifier = "shot") {
        return ScreenshotCaptureRequest{.requestIdentifier = std::move(identifier), .target = target};
    };
    // These cases put the region range at about plus or minus 1,000,000, with a size of at least
    // one. Infinite and NaN values are refused, and window identifiers must be nonzero.
    const struct {
        const char* name;
        ScreenshotCaptureRequest request;
        testing::ExpectedError expected;
    } cases[] = {
        {"display", request(Display{}), passes},
        {"window 1", request(Window{1}), passes},
        {"window 0", request(Window{0}), Code::invalidScreenshotRequest},
        {"smallest region far out", request(Region{-1'000'000, -1'000'000, 1, 1}), passes},
        {"region beyond the coordinate range", request(Region{1'000'000.5, 0, 1, 1}),
         Code::invalidScreenshotRequest},
        {"region half a pixel wide", request(Region{0, 0, 0.5, 1}), Code::invalidScreenshotRequest},
        {"infinite region", request(Region{0, 0, infinity, 1}), Code::invalidScreenshotRequest},
        {"NaN region", request(Region{0, std::nan(""), 1, 1}), Code::invalidScreenshotRequest},
        {"empty identifier first", request(Window{0}, ""), wire(WireCode::requestIdentifierEmpty)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(c.expected, [&] { c.request.validate(); });
    }
}

TEST(ScreenshotCaptureResult, SizesUpTo16384) {
    auto result = [](std::int64_t width, std::int64_t height) {
        return ScreenshotCaptureResult{.requestIdentifier = "shot",
                                       .status = ScreenshotCaptureStatus::failed,
                                       .pixelWidth = width,
                                       .pixelHeight = height};
    };
    // Sizes from 0 to 16,384 pass even for a failed capture; 16,385 or any negative value is
    // refused.
    expectError(passes, [&] { result(16'384, 0).validate(); });
    expectError(Code::invalidScreenshotRequest, [&] { result(16'385, 1).validate(); });
    expectError(Code::invalidScreenshotRequest, [&] { result(1, -1).validate(); });
}

// The data holds `bytes` copies of the value 5; the cases depend only on its length.
ScreenshotTransfer transferOf(std::int64_t total, std::int64_t index, std::int64_t count, std::size_t bytes,
                              std::string identifier = "shot") {
    return {.requestIdentifier = std::move(identifier),
            .format = ScreenshotImageFormat::png,
            .totalByteCount = total,
            .chunkIndex = index,
            .chunkCount = count,
            .data = std::vector<std::uint8_t>(bytes, 5)};
}

TEST(ScreenshotTransfer, ChunkRules) {
    // 256 full chunks exactly reach the 67,108,864-byte limit; one more chunk or one more byte
    // fails.
    expectError(passes, [] { transferOf(67'108'864, 255, 256, chunk).validate(); });
    expectError(Code::invalidScreenshotTransfer, [] { transferOf(67'108'864, 0, 257, chunk).validate(); });
    expectError(Code::invalidScreenshotTransfer, [] { transferOf(67'108'865, 0, 256, chunk).validate(); });
    // An empty total is refused, and so is a count of 6 for 5 bytes, which would leave a chunk
    // with no bytes.
    expectError(Code::invalidScreenshotTransfer, [] { transferOf(0, 0, 1, 1).validate(); });
    expectError(Code::invalidScreenshotTransfer, [] { transferOf(5, 0, 6, 1).validate(); });
    // chunk + 1 bytes cannot fit in one chunk, and a chunk carrying no data is refused even at the
    // right index.
    expectError(Code::invalidScreenshotTransfer, [] { transferOf(chunk + 1, 0, 1, chunk).validate(); });
    expectError(Code::invalidScreenshotTransfer, [] { transferOf(2, 1, 2, 0).validate(); });
    // Total 0 and count 0 are both invalid too, but the empty identifier is reported first.
    expectError(wire(WireCode::requestIdentifierEmpty), [] { transferOf(0, 0, 0, 0, "").validate(); });
}

TEST(ScreenshotImage, AcceptsAnyBytesUpToTheLimitAndCutsThem) {
    // make refuses empty bytes and anything over 67,108,864 bytes, returning an empty result.
    EXPECT_FALSE(ScreenshotImage::make(ScreenshotImageFormat::png, {}));
    EXPECT_FALSE(ScreenshotImage::make(ScreenshotImageFormat::png, std::vector<std::uint8_t>(67'108'865)));
    EXPECT_EQ(
        ScreenshotImage::make(ScreenshotImageFormat::heic, std::vector<std::uint8_t>(chunk))->chunkCount(),
        1);
    // chunk + 1 bytes give two chunks, the second carrying the single remaining byte in the
    // image's format. An index outside 0 to 1 gives no transfer.
    const auto image =
        *ScreenshotImage::make(ScreenshotImageFormat::heic, std::vector<std::uint8_t>(chunk + 1));
    EXPECT_EQ(image.chunkCount(), 2);
    EXPECT_EQ(image.transfer("shot", 1)->data.size(), 1u);
    EXPECT_EQ(image.transfer("shot", 1)->format, ScreenshotImageFormat::heic);
    EXPECT_FALSE(image.transfer("shot", -1));
    EXPECT_FALSE(image.transfer("shot", 2));
    EXPECT_EQ(fileExtension(ScreenshotImageFormat::heic), "heic");
}

class ScreenshotAssembly : public ::testing::Test {
protected:
    ScreenshotAssembly() {
        // 2 × chunk + 3 bytes make three chunks, the last holding 3 bytes. The pattern i × 7 means
        // that bytes moved to the wrong offset would change the rebuilt image.
        std::vector<std::uint8_t> bytes(2 * chunk + 3);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7);
        }
        image = *ScreenshotImage::make(ScreenshotImageFormat::png, std::move(bytes));
        for (std::int64_t i = 0; i < image.chunkCount(); ++i) {
            chunks.push_back(*image.transfer("A", i));
        }
    }

    // This value is replaced in the constructor body by the three-chunk image.
    ScreenshotImage image = *ScreenshotImage::make(ScreenshotImageFormat::png, {1});
    std::vector<ScreenshotTransfer> chunks;
    ScreenshotTransferAssembler assembler;
};

// Each chunk but the last returns nothing. The last returns the whole image and leaves the
// assembler empty.
TEST_F(ScreenshotAssembly, ChunksInOrderRebuildTheImage) {
    EXPECT_FALSE(assembler.receive(chunks[0]));
    EXPECT_FALSE(assembler.receive(chunks[1]));
    EXPECT_EQ(assembler.receive(chunks[2]), image);
    EXPECT_TRUE(assembler.isEmpty());
}

TEST_F(ScreenshotAssembly, RepeatedChunkThrowsAndResets) {
    assembler.receive(chunks[0]);
    assembler.receive(chunks[1]);
    // A repeated chunk throws and clears the assembler, so the next chunk, index 2, has no image
    // to continue and is refused too.
    expectError(Code::invalidScreenshotTransfer, [&] { assembler.receive(chunks[1]); });
    EXPECT_TRUE(assembler.isEmpty());
    expectError(Code::invalidScreenshotTransfer, [&] { assembler.receive(chunks[2]); });
}

TEST_F(ScreenshotAssembly, FirstChunkTwiceThrowsThenAThirdStartsAfresh) {
    assembler.receive(chunks[0]);
    // A second chunk 0 throws and clears the assembler; a third one then starts a new image.
    expectError(Code::invalidScreenshotTransfer, [&] { assembler.receive(chunks[0]); });
    EXPECT_TRUE(assembler.isEmpty());
    EXPECT_FALSE(assembler.receive(chunks[0]));
    EXPECT_FALSE(assembler.isEmpty());
}

TEST_F(ScreenshotAssembly, FirstChunkOfAnotherRequestDropsBothImages) {
    assembler.receive(chunks[0]);
    // B's chunk is a complete one-chunk image, yet it is refused, and A's partial image is dropped
    // with it.
    expectError(Code::invalidScreenshotTransfer, [&] { assembler.receive(transferOf(4, 0, 1, 4, "B")); });
    EXPECT_TRUE(assembler.isEmpty());
}

TEST_F(ScreenshotAssembly, ChunksThatDoNotContinueTheImageThrowAndReset) {
    auto changed = [&](auto change) {
        auto transfer = chunks[1];
        change(transfer);
        return transfer;
    };
    // Each case changes one thing that a continuing chunk must share with chunk 0: the next index,
    // the request, the format or the total.
    const std::vector<std::pair<const char*, ScreenshotTransfer>> cases = {
        {"gap", chunks[2]},
        {"other request", changed([](auto& t) { t.requestIdentifier = "B"; })},
        {"other format", changed([](auto& t) { t.format = ScreenshotImageFormat::heic; })},
        {"other total", changed([](auto& t) { t.totalByteCount += 1; })},
    };
    for (const auto& [name, transfer] : cases) {
        SCOPED_TRACE(name);
        assembler.reset();
        assembler.receive(chunks[0]);
        // The transfer is captured by copy, so the lambda owns its own instance.
        expectError(Code::invalidScreenshotTransfer, [&, t = transfer] { assembler.receive(t); });
        EXPECT_TRUE(assembler.isEmpty());
    }
}

TEST_F(ScreenshotAssembly, ShortOrSurplusTotalsThrowAndReset) {
    // Two chunks of 3 bytes reach only 6 of the 10 promised, so the last chunk is refused. With
    // three chunks of 6, the second already brings 12, which is over 10.
    assembler.receive(transferOf(10, 0, 2, 3));
    expectError(Code::invalidScreenshotTransfer, [&] { assembler.receive(transferOf(10, 1, 2, 3)); });
    EXPECT_TRUE(assembler.isEmpty());
    assembler.receive(transferOf(10, 0, 3, 6));
    expectError(Code::invalidScreenshotTransfer, [&] { assembler.receive(transferOf(10, 1, 3, 6)); });
    EXPECT_TRUE(assembler.isEmpty());
}

// A chunk with no data is refused but does not clear the assembler. Only sequence errors reset it,
// so sending the correct chunk afterwards still completes the image.
TEST_F(ScreenshotAssembly, MalformedChunkLeavesTheImageUnderWay) {
    assembler.receive(chunks[0]);
    auto empty = chunks[1];
    empty.data.clear();
    expectError(Code::invalidScreenshotTransfer, [&] { assembler.receive(empty); });
    EXPECT_FALSE(assembler.isEmpty());
    EXPECT_FALSE(assembler.receive(chunks[1]));
    EXPECT_EQ(assembler.receive(chunks[2]), image);
}

}  // namespace
}  // namespace olvista
