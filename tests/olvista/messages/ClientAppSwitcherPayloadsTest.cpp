/*
 * Checks the validation rules of the app switcher messages: thumbnail requests, manifests with
 * their displays and windows, thumbnails, finish and action results, and the host transition
 * request, cancellation, snapshot and image. Each check builds a sample, changes one or two
 * fields, and expects through expectError either success or a specific validation, wire or
 * decoding error. Several checks set two faults at once to show which rule is checked first.
 * Others feed oversized JSON to show that the decoder itself refuses counts past the limit, before
 * validate is ever called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olvista/messages/ControlMessage.hpp"
#include "tests/olvista/messages/ExpectedError.hpp"
#include "tests/olvista/messages/FeatureFamilySamples.hpp"

// Designated initialisers leave the fields a case does not care about at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace olvista {
namespace {

namespace samples = testing::samples;
using namespace control_message;
using Code = ControlMessageValidationError::Code;
using testing::expectError;
using testing::passes;
using testing::wire;
using WireCode = ProtocolWireValidationError::Code;

TEST(ClientAppSwitcherRequest, ThumbnailDimension) {
    // Builds a request with the given thumbnail dimension and, unless told otherwise, a non-empty
    // identifier.
    auto request = [](std::int64_t dimension, std::string identifier = "s") {
        return ClientAppSwitcherRequest{.requestIdentifier = std::move(identifier),
                                        .maximumThumbnailDimension = dimension};
    };
    expectError(passes, [&] { request(4096).validate(); });
    // 4096 passes while 0, -1 and 4097 fail, so the accepted dimension is positive and at most
    // 4096.
    for (const std::int64_t bad : {0, -1, 4097}) {
        expectError(Code::invalidThumbnailRequestDimension, [&] { request(bad).validate(); });
    }
    // A zero dimension with an empty identifier reports the identifier, so the identifier is
    // checked first.
    expectError(wire(WireCode::requestIdentifierEmpty), [&] { request(0, "").validate(); });
}

// Display sample whose pixel size and frame width vary; the frame keeps origin 0,0 and height 10.
ClientAppSwitcherDisplay displayOf(std::int64_t width, std::int64_t height, double frameWidth = 100) {
    return {.identifier = "d",
            .name = "Display",
            .frame = {0, 0, frameWidth, 10},
            .pixelWidth = width,
            .pixelHeight = height};
}

TEST(ClientAppSwitcherManifest, CountsDisplaysAndWindows) {
    auto manifest = samples::manifest();
    // Sixteen displays and 4096 windows are the largest counts that still pass.
    manifest.displays.assign(16, displayOf(10, 10));
    manifest.windows.assign(4096, samples::appWindow(1));
    expectError(passes, [&] { manifest.validate(); });
    // The extra display is itself invalid at 0 by 0, yet the display count error comes back.
    // Counts are therefore checked before each display's own rules, and displays before windows.
    manifest.displays.push_back(displayOf(0, 0));
    manifest.windows.push_back(samples::appWindow(1));
    expectError(Code::tooManyImmersiveDisplays, [&] { manifest.validate(); });
    manifest.displays.pop_back();
    expectError(Code::tooManyImmersiveWindows, [&] { manifest.validate(); });

    // 4097 window objects in JSON fail during decoding, so validate never sees them.
    std::string windows;
    for (int i = 0; i < 4097; ++i) {
        windows +=
            std::string(i ? "," : "") +
            R"({"identifier":1,"owningApplicationName":"A","frame":{"x":0,"y":0,"width":1,"height":1},"layer":0,"order":0})";
    }
    expectError(DecodingError::Code::dataCorrupted, [&] {
        decodeJson<ClientAppSwitcherManifest>(
            R"({"requestIdentifier":"s","displays":[],"supportsAdjacentSpaceMovement":true,"windows":[)" +
            windows + "]}");
    });
}

TEST(ClientAppSwitcherDisplay, Rules) {
    // 8000 by 5000 passes while one more row fails; a width of 32,769 fails even with a single
    // row.
    expectError(passes, [] { displayOf(8000, 5000).validate(); });
    expectError(Code::invalidImmersiveMetadata, [] { displayOf(8000, 5001).validate(); });
    expectError(Code::invalidImmersiveMetadata, [] { displayOf(32'769, 1).validate(); });
    // A negative or NaN frame width is rejected, while a zero frame width is accepted.
    expectError(Code::invalidImmersiveMetadata, [] { displayOf(1, 1, -1).validate(); });
    expectError(Code::invalidImmersiveMetadata, [] { displayOf(1, 1, std::nan("")).validate(); });
    expectError(passes, [] { displayOf(1, 1, 0).validate(); });
    auto unnamed = displayOf(1, 1);
    unnamed.name.clear();
    expectError(wire(WireCode::peerNameEmpty), [&] { unnamed.validate(); });
}

TEST(ClientAppSwitcherWindow, Rules) {
    // Starts each case from a fresh sample window and applies one change to it.
    auto windowWith = [](auto change) {
        auto window = samples::appWindow(4);
        change(window);
        return window;
    };
    expectError(wire(WireCode::peerNameEmpty),
                [&] { windowWith([](auto& w) { w.owningApplicationName = ""; }).validate(); });
    // Titles may be empty but not 257 bytes long.
    expectError(Code::invalidImmersiveMetadata,
                [&] { windowWith([](auto& w) { w.title = std::string(257, 't'); }).validate(); });
    expectError(passes, [&] { windowWith([](auto& w) { w.title = ""; }).validate(); });
    // An empty bundle identifier fails, whereas an absent one passes.
    expectError(wire(WireCode::peerIdentifierEmpty),
                [&] { windowWith([](auto& w) { w.bundleIdentifier = ""; }).validate(); });
    expectError(passes, [&] { windowWith([](auto& w) { w.bundleIdentifier.reset(); }).validate(); });
    expectError(Code::invalidImmersiveMetadata,
                [&] { windowWith([](auto& w) { w.frame.height = -1; }).validate(); });
    // An absent title is left out of the JSON altogether.
    EXPECT_EQ(encodeJson(windowWith([](auto& w) { w.title.reset(); })).find("title"), std::string::npos);
}

TEST(ClientAppSwitcherThumbnail, SizeBeforeDimensions) {
    auto thumbnail = samples::thumbnail();
    // 3,000,000 bytes at 4096 by 4096 pixels are the largest values that pass.
    thumbnail.data.resize(3'000'000);
    thumbnail.pixelWidth = 4096;
    thumbnail.pixelHeight = 4096;
    expectError(passes, [&] { thumbnail.validate(); });
    thumbnail.pixelWidth = 4097;
    expectError(Code::invalidThumbnailDimensions, [&] { thumbnail.validate(); });
    // The width is still 4097, yet thumbnailTooLarge comes back, so the byte size is checked
    // before the dimensions.
    thumbnail.data.resize(3'000'001);
    expectError(Code::thumbnailTooLarge, [&] { thumbnail.validate(); });
}

TEST(ClientAppSwitcherFinished, FailedWindowsAndReason) {
    ClientAppSwitcherFinished finished{.requestIdentifier = "s", .failureReason = std::string(256, 'r')};
    expectError(passes, [&] { finished.validate(); });
    finished.failureReason = std::string(257, 'r');
    expectError(Code::diagnosticTooLong, [&] { finished.validate(); });
    // The 257-byte reason is still set, yet the window count error comes back, so that count is
    // checked before the reason.
    finished.failedWindowIdentifiers.assign(4097, 1);
    expectError(Code::tooManyImmersiveFailedWindows, [&] { finished.validate(); });
}

TEST(ClientAppSwitcherActionResult, OnlyTheIdentifierIsChecked) {
    // The viewport target holds an empty display identifier and negative values and still passes,
    // so validate looks only at the request identifier.
    ClientAppSwitcherActionResult result{
        .requestIdentifier = "a",
        .viewportTarget =
            RemoteDisplayViewportTarget{.displayIdentifier = "", .normalizedX = -40, .normalizedWidth = -1}};
    expectError(passes, [&] { result.validate(); });
    result.requestIdentifier.clear();
    expectError(wire(WireCode::requestIdentifierEmpty), [&] { result.validate(); });
}

TEST(HostAppSwitcherTransition, RequestAndCancellation) {
    auto requestWith = [](auto change) {
        auto request = samples::transitionRequest();
        change(request);
        return request;
    };
    // A reference width of 32,768 passes, while 0, -1 and 32,769 fail.
    expectError(passes, [&] { requestWith([](auto& r) { r.referencePixelWidth = 32'768; }).validate(); });
    for (const std::int64_t bad : {0, -1, 32'769}) {
        expectError(Code::invalidHostAppSwitcherTransitionMetadata,
                    [&] { requestWith([&](auto& r) { r.referencePixelWidth = bad; }).validate(); });
    }
    expectError(Code::invalidHostAppSwitcherTransitionMetadata,
                [&] { requestWith([](auto& r) { r.coverage.width = 0; }).validate(); });
    // A coverage starting at x 0.5 with width 1.6 is rejected, as is a coverage of zero width.
    expectError(Code::invalidHostAppSwitcherTransitionMetadata, [&] {
        requestWith([](auto& r) { r.coverage = {0.5, 0, 1.6, 1}; }).validate();
    });
    // A cancellation with an empty identifier or a 129-byte one fails with the wire codes.
    expectError(wire(WireCode::requestIdentifierEmpty),
                [] { HostAppSwitcherTransitionCancellation{""}.validate(); });
    expectError(wire(WireCode::requestIdentifierTooLong),
                [] { HostAppSwitcherTransitionCancellation{std::string(129, 'c')}.validate(); });
}

TEST(HostAppSwitcherTransition, SnapshotRules) {
    auto snapshotWith = [](auto change) {
        auto snapshot = samples::transitionSnapshot();
        change(snapshot);
        return snapshot;
    };
    // Each row pairs a changed snapshot with its outcome. A 256-byte reason, a 3,000,000-byte
    // backdrop and 64 windows pass, while one step past each fails. A width of 32,768.5, a window
    // frame x of 1.9 and a backdrop region of zero width all fail as metadata.
    const struct {
        const char* name;
        HostAppSwitcherTransitionSnapshot snapshot;
        testing::ExpectedError expected;
    } cases[] = {
        {"sample", samples::transitionSnapshot(), passes},
        {"zero size, no backdrop, 64 windows", snapshotWith([](auto& s) {
             // Comma expressions apply several changes in one statement. A zero-sized display with
             // no backdrop and 64 windows still passes.
             s.displayPointWidth = 0, s.displayPointHeight = 0, s.backdrop.reset();
             s.windows.resize(64, s.windows[0]);
         }),
         passes},
        {"65 windows", snapshotWith([](auto& s) { s.windows.resize(65, s.windows[0]); }),
         Code::tooManyHostAppSwitcherTransitionWindows},
        {"negative width", snapshotWith([](auto& s) { s.displayPointWidth = -1; }),
         Code::invalidHostAppSwitcherTransitionMetadata},
        {"width beyond", snapshotWith([](auto& s) { s.displayPointWidth = 32'768.5; }),
         Code::invalidHostAppSwitcherTransitionMetadata},
        {"negative zero", snapshotWith([](auto& s) { s.displayPointWidth = -0.0, s.backdrop.reset(); }),
         passes},
        {"window frame beyond", snapshotWith([](auto& s) { s.windows[0].frame.x = 1.9; }),
         Code::invalidHostAppSwitcherTransitionMetadata},
        {"backdrop without display",
         snapshotWith([](auto& s) { s.displayIdentifier.reset(), s.backdrop->data.resize(3'000'001); }),
         Code::invalidHostAppSwitcherTransitionMetadata},
        {"backdrop of zero height", snapshotWith([](auto& s) { s.displayPointHeight = 0; }),
         Code::invalidHostAppSwitcherTransitionMetadata},
        {"backdrop too large", snapshotWith([](auto& s) { s.backdrop->data.resize(3'000'001); }),
         Code::thumbnailTooLarge},
        {"largest backdrop", snapshotWith([](auto& s) { s.backdrop->data.resize(3'000'000); }), passes},
        {"backdrop of 4097 pixels", snapshotWith([](auto& s) { s.backdrop->pixelHeight = 4097; }),
         Code::invalidThumbnailDimensions},
        {"backdrop region of zero width", snapshotWith([](auto& s) { s.backdrop->region.width = 0; }),
         Code::invalidHostAppSwitcherTransitionMetadata},
        {"reason of 256 bytes", snapshotWith([](auto& s) { s.failureReason = std::string(256, 'r'); }),
         passes},
        {"reason of 257 bytes", snapshotWith([](auto& s) { s.failureReason = std::string(257, 'r'); }),
         Code::diagnosticTooLong},
        {"empty display identifier", snapshotWith([](auto& s) { s.displayIdentifier = ""; }),
         wire(WireCode::peerIdentifierEmpty)},
    };
    // -0.0 is taken as zero rather than as a negative width. A backdrop without a display
    // identifier fails on metadata despite its oversized data, so that pairing is checked before
    // the backdrop's size. A zero display height is fine without a backdrop but fails with one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(c.expected, [&] { c.snapshot.validate(); });
    }
    // A window image whose identifier matches no snapshot window still passes, since it is
    // validated on its own.
    const HostAppSwitcherTransitionWindowImage unknownWindow{
        .requestIdentifier = "t", .windowIdentifier = 999, .image = samples::transitionImage()};
    expectError(passes, [&] { unknownWindow.validate(); });

    // 65 window objects fail during decoding, one past the 64 a snapshot may hold.
    std::string windows;
    for (int i = 0; i < 65; ++i) {
        windows += std::string(i ? "," : "") +
                   R"({"identifier":1,"frame":{"x":0,"y":0,"width":1,"height":1},"isObscured":false})";
    }
    expectError(DecodingError::Code::dataCorrupted, [&] {
        decodeJson<HostAppSwitcherTransitionSnapshot>(
            R"({"requestIdentifier":"t","displayPointWidth":1,"displayPointHeight":1,"windows":[)" + windows +
            "]}");
    });
    // An image with empty data fails to decode at all, before any validation.
    expectError(DecodingError::Code::dataCorrupted, [] {
        decodeJson<HostAppSwitcherTransitionImage>(
            R"({"region":{"x":0,"y":0,"width":1,"height":1},"encoding":"png","pixelWidth":1,"pixelHeight":1,"data":""})");
    });
}

}  // namespace
}  // namespace olvista
