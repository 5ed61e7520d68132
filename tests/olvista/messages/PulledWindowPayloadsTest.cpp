/*
 * Checks the validation and JSON rules for pulled-window messages: requests, results, catalogs,
 * thumbnails, window descriptors, state changes, input and session state. Each table pairs a value
 * with the outcome expectError should see from its validate call: passes, a pulled-window code, a
 * validation code, or a wire code wrapped by wire(). Many cases set two faults at once, so the
 * expected code fixes the order in which the checks run. Values start from the shared samples and
 * are altered through catalogWith, descriptorWith, inputOf and similar lambdas.
 */
#include <gtest/gtest.h>

#include <limits>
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
using Action = PulledWindowRequest::Action;
using Code = PulledWindowProtocolError::Code;
using ValidationCode = ControlMessageValidationError::Code;
using testing::expectError;
using testing::passes;
using testing::wire;
using WireCode = ProtocolWireValidationError::Code;

// One below the largest uint64_t. The cases show that the top value itself is rejected as a
// generation.
constexpr std::uint64_t largestGeneration = std::numeric_limits<std::uint64_t>::max() - 1;

// The defaults of "req" and generation 5 are valid, so a case only has to vary the field it is
// testing.
PulledWindowRequest request(Action action, std::string identifier = "req", std::uint64_t generation = 5) {
    return {
        .requestIdentifier = std::move(identifier), .generation = generation, .action = std::move(action)};
}

// An identifier may be 1 to 128 bytes, and a generation may be 1 to largestGeneration. An empty
// identifier is reported before generation 0. Window 0 and the all-zero application UUID both give
// invalidWindowIdentifier. Catalog takes a dimension and an optional after-window. Window 0 there
// is reported before dimension 0, and the dimension must be 1 to 4096.
TEST(PulledWindowRequest, CorrelationAndActionRules) {
    const struct {
        const char* name;
        PulledWindowRequest request;
        testing::ExpectedError expected;
    } cases[] = {
        {"128-byte identifier", request({Action::SetMode{}}, std::string(128, 'r')), passes},
        {"129-byte identifier", request({Action::SetMode{}}, std::string(129, 'r')),
         wire(WireCode::requestIdentifierTooLong)},
        {"empty identifier before generation", request({Action::SetMode{}}, "", 0),
         wire(WireCode::requestIdentifierEmpty)},
        {"generation 1", request({Action::SetMode{}}, "req", 1), passes},
        {"largest generation", request({Action::SetMode{}}, "req", largestGeneration), passes},
        {"generation 0", request({Action::SetMode{}}, "req", 0), Code::invalidGeneration},
        {"reserved generation", request({Action::SetMode{}}, "req", largestGeneration + 1),
         Code::invalidGeneration},
        {"pull of the zero application", request({Action::Pull{PulledWindowTarget::application(UUID{})}}),
         Code::invalidWindowIdentifier},
        {"pull of window 0", request({Action::Pull{PulledWindowTarget::window(0)}}),
         Code::invalidWindowIdentifier},
        {"return of window 0", request({Action::ReturnToHost{PulledWindowTarget::window(0)}}),
         Code::invalidWindowIdentifier},
        {"pull of an application",
         request({Action::Pull{PulledWindowTarget::application(samples::applicationIdentifier)}}), passes},
        {"focus window 0", request({Action::Focus{0}}), Code::invalidWindowIdentifier},
        {"close window 0", request({Action::Close{0}}), Code::invalidWindowIdentifier},
        {"hide window 4", request({Action::SetVisibility{.windowIdentifier = 4, .isVisible = false}}),
         passes},
        {"hide window 0", request({Action::SetVisibility{.windowIdentifier = 0}}),
         Code::invalidWindowIdentifier},
        {"catalog after window 0 of dimension 0", request({Action::Catalog{0, 0u}}),
         Code::invalidWindowIdentifier},
        {"catalog of dimension 0", request({Action::Catalog{0, std::nullopt}}),
         ValidationCode::invalidThumbnailRequestDimension},
        {"catalog of dimension 1", request({Action::Catalog{1, 7u}}), passes},
        {"catalog of dimension 4096", request({Action::Catalog{4096, std::nullopt}}), passes},
        {"catalog of dimension 4097", request({Action::Catalog{4097, std::nullopt}}),
         ValidationCode::invalidThumbnailRequestDimension},
        {"catalog of negative dimension", request({Action::Catalog{-1, std::nullopt}}),
         ValidationCode::invalidThumbnailRequestDimension},
        {"cancel of an empty identifier", request({Action::CancelCatalog{""}}),
         wire(WireCode::requestIdentifierEmpty)},
        {"cancel", request({Action::CancelCatalog{"cat"}}), passes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda defers validate so that expectError can observe whether it throws and what it
        // throws.
        expectError(c.expected, [&] { c.request.validate(); });
    }
}

// The failure reason, absent or cancelled, does not affect validity. As with requests, an empty
// identifier is reported before generation 0.
TEST(PulledWindowResult, AnyReasonPassesWithAValidCorrelation) {
    expectError(passes, [] { PulledWindowResult{"req", 5, std::nullopt}.validate(); });
    expectError(passes, [] {
        PulledWindowResult{"req", 5, PulledWindowFailureReason::cancelled}.validate();
    });
    expectError(Code::invalidGeneration, [] { PulledWindowResult{"req", 0, std::nullopt}.validate(); });
    expectError(wire(WireCode::requestIdentifierEmpty), [] {
        PulledWindowResult{"", 0, std::nullopt}.validate();
    });
}

TEST(PulledWindowRequest, ActionsAndTargetsAreOneMemberObjects) {
    // An action is encoded as an object with one key that names its case, and a target has the
    // same shape.
    EXPECT_EQ(
        encodeJson(request({Action::SetVisibility{.windowIdentifier = 7, .isVisible = true}})),
        R"({"action":{"setVisibility":{"isVisible":true,"windowIdentifier":7}},"generation":5,"requestIdentifier":"req"})");
    EXPECT_EQ(encodeJson(PulledWindowTarget::window(5)), R"({"window":{"identifier":5}})");
    // An empty after-window is left out of the encoding rather than written as null.
    EXPECT_EQ(encodeJson(Action{Action::Catalog{64, std::nullopt}}),
              R"({"catalog":{"maximumThumbnailDimension":64}})");
    for (const auto& action :
         {Action{Action::Catalog{64, 3u}}, Action{Action::CancelCatalog{"c"}},
          Action{Action::Pull{PulledWindowTarget::application(samples::applicationIdentifier)}},
          Action{Action::ReturnToHost{PulledWindowTarget::window(3)}}, Action{Action::Focus{3}},
          Action{Action::Close{3}}, Action{Action::SetMode{PulledWindowMode::windows}},
          Action{Action::SetVisibility{3, true}}}) {
        EXPECT_EQ(decodeJson<Action>(encodeJson(action)), action) << encodeJson(action);
    }
    // A key that names no case, such as "note", is ignored. Two case keys, or none, fail with
    // typeMismatch and the message checked below.
    EXPECT_EQ(decodeJson<Action>(R"({"focus":{"windowIdentifier":3},"note":1})"), Action{Action::Focus{3}});
    for (const char* text : {R"({"focus":{"windowIdentifier":3},"close":{"windowIdentifier":3}})", R"({})"}) {
        try {
            decodeJson<Action>(std::string_view(text));
            ADD_FAILURE() << text;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.code, DecodingError::Code::typeMismatch);
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    // The same one-key rule applies when the action is nested inside a ControlMessage.
    expectError(DecodingError::Code::typeMismatch, [] {
        decodeJson<ControlMessage>(
            R"({"type":"pulledWindowRequest","data":{"requestIdentifier":"r","generation":1,"action":{"focus":{"windowIdentifier":1},"close":{"windowIdentifier":1}}}})");
    });
}

// A visibility request needs the visibility feature in addition to the base feature. A focus
// request and the session state need only the base feature, and a ping needs none.
TEST(PulledWindowRequest, RequiredFeatures) {
    using Features = std::vector<std::string_view>;
    const auto visibility = ControlMessage::make<ControlMessageKind::pulledWindowRequest>(
        request({Action::SetVisibility{.windowIdentifier = 1, .isVisible = true}}));
    EXPECT_EQ(visibility.requiredPulledWindowFeatures(),
              (Features{"pulled-windows", "pulled-window-visibility"}));
    const auto focus =
        ControlMessage::make<ControlMessageKind::pulledWindowRequest>(request({Action::Focus{1}}));
    EXPECT_EQ(focus.requiredPulledWindowFeatures(), Features{"pulled-windows"});
    const auto state =
        ControlMessage::make<ControlMessageKind::pulledWindowSessionState>(samples::sessionState());
    EXPECT_EQ(state.requiredPulledWindowFeatures(), Features{"pulled-windows"});
    EXPECT_TRUE(ControlMessage::make<ControlMessageKind::ping>({1}).requiredPulledWindowFeatures().empty());
}

// The auto parameter makes this a template. Any callable that edits the sample's copy in place can
// be passed.
PulledWindowCatalog catalogWith(auto change) {
    auto catalog = samples::catalog();
    change(catalog);
    return catalog;
}

// The next window identifier must equal the largest listed identifier, in whatever order the
// windows appear. With no windows, the sample's value is rejected. Each window needs exactly one
// binding, and bindings may name only listed windows and applications. Application and window
// identifiers must be unique, and an application UUID must not be all zero. Icons may be up to
// 3,000,000 bytes.
TEST(PulledWindowCatalog, ConsistencyRules) {
    // Dereferencing the optional relies on this literal parsing.
    const UUID other = *UUID::parse("00000000-0000-0000-0000-000000000002");
    auto bind = [](std::uint32_t window, const UUID& application) {
        return PulledWindowApplicationBinding{.windowIdentifier = window,
                                              .applicationIdentifier = application};
    };
    const struct {
        const char* name;
        PulledWindowCatalog catalog;
        testing::ExpectedError expected;
    } cases[] = {
        {"sample", samples::catalog(), passes},
        {"empty page", PulledWindowCatalog{.generation = 1, .manifest = {.requestIdentifier = "c"}}, passes},
        {"generation 0 first",
         catalogWith([](auto& c) { c.generation = 0, c.manifest.requestIdentifier = ""; }),
         Code::invalidGeneration},
        {"manifest errors pass through", catalogWith([](auto& c) { c.manifest.requestIdentifier = ""; }),
         wire(WireCode::requestIdentifierEmpty)},
        {"next window without windows",
         catalogWith([](auto& c) { c.manifest.windows.clear(), c.windowApplications.clear(); }),
         Code::invalidState},
        {"next window not the largest", catalogWith([](auto& c) { c.nextWindowIdentifier = 3; }),
         Code::invalidState},
        {"unordered windows with the largest next", catalogWith([&](auto& c) {
             // The largest identifier is not last in this order, and the case still passes.
             c.manifest = samples::manifest({3, 9, 5});
             // The added window needs its own binding, or the case would fail for a missing
             // binding instead.
             c.windowApplications.push_back(bind(5, samples::applicationIdentifier));
         }),
         passes},
        {"window without a binding", catalogWith([](auto& c) { c.windowApplications.pop_back(); }),
         Code::invalidState},
        {"binding of an unlisted window", catalogWith([&](auto& c) {
             c.windowApplications.push_back(bind(4, samples::applicationIdentifier));
         }),
         Code::invalidState},
        {"binding to an unlisted application",
         catalogWith([&](auto& c) { c.windowApplications[1] = bind(9, other); }), Code::invalidState},
        {"window bound twice to one application", catalogWith([&](auto& c) {
             // A second binding of the same window fails even though it names the same
             // application.
             c.windowApplications.push_back(bind(9, samples::applicationIdentifier));
         }),
         Code::invalidState},
        {"duplicate application",
         catalogWith([](auto& c) { c.applications.push_back(samples::application()); }),
         Code::duplicateIdentifier},
        {"second item's own rule first", catalogWith([](auto& c) {
             // The duplicate also has an empty name, and the name error is what gets reported. So
             // each application's own checks run before it is compared with earlier ones.
             c.applications.push_back(samples::application());
             c.applications.back().localizedName = "";
         }),
         wire(WireCode::peerNameEmpty)},
        {"window 0", catalogWith([](auto& c) { c.manifest.windows[0].identifier = 0; }),
         Code::invalidWindowIdentifier},
        {"two windows of one identifier", catalogWith([](auto& c) { c.manifest.windows[0].identifier = 9; }),
         Code::duplicateIdentifier},
        {"zero application", catalogWith([](auto& c) { c.applications[0].identifier = UUID{}; }),
         Code::invalidState},
        {"empty bundle identifier", catalogWith([](auto& c) { c.applications[0].bundleIdentifier = ""; }),
         passes},
        {"largest icon",
         catalogWith([](auto& c) { c.applications[0].iconPNGData = std::vector<std::uint8_t>(3'000'000); }),
         passes},
        {"icon too large",
         catalogWith([](auto& c) { c.applications[0].iconPNGData = std::vector<std::uint8_t>(3'000'001); }),
         ValidationCode::thumbnailTooLarge},
        {"4097 bindings after the manifest", catalogWith([&](auto& c) {
             // The 4096 added bindings all name window 3, yet the count limit is reported rather
             // than the duplicate binding.
             c.windowApplications.resize(4097, bind(3, samples::applicationIdentifier));
         }),
         Code::collectionLimitExceeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(c.expected, [&] { c.catalog.validate(); });
    }
}

TEST(PulledWindowCatalog, BoundedListsAndDecodingOrder) {
    // Every element is identical, yet 4096 of them decode. So decoding enforces the count but not
    // the uniqueness that validate checks.
    auto json = [](std::size_t applications) {
        std::string list;
        for (std::size_t i = 0; i < applications; ++i) {
            list +=
                std::string(i ? "," : "") +
                R"({"identifier":"6F9619FF-8B86-D011-B42D-00C04FC964FF","bundleIdentifier":"","localizedName":"A"})";
        }
        return R"({"generation":1,"manifest":{"requestIdentifier":"c","displays":[],"windows":[],"supportsAdjacentSpaceMovement":false},"applications":[)" +
               list + R"(],"windowApplications":[]})";
    };
    EXPECT_EQ(decodeJson<PulledWindowCatalog>(json(4096)).applications.size(), 4096u);
    try {
        decodeJson<PulledWindowCatalog>(json(4097));
        ADD_FAILURE() << "decoded 4097 applications";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.code, DecodingError::Code::dataCorrupted);
        EXPECT_STREQ(error.what(), "collection count exceeded");
    }
    // The next window identifier is read before the application list.
    expectError(DecodingError::Code::typeMismatch, [] {
        decodeJson<PulledWindowCatalog>(
            R"({"generation":1,"manifest":{"requestIdentifier":"c","displays":[],"windows":[],"supportsAdjacentSpaceMovement":false},"nextWindowIdentifier":"x","applications":3,"windowApplications":[]})");
    });
    const auto catalog = samples::catalog();
    // The sample must decode back equal to itself after encoding.
    EXPECT_EQ(decodeJson<PulledWindowCatalog>(encodeJson(catalog)), catalog);
}

// Window 0 is reported ahead of the oversized image data. Generation 0 is then reported ahead of
// both. Dimensions of 4097 pixels give the validation code.
TEST(PulledWindowThumbnail, WindowBeforeImage) {
    const PulledWindowThumbnail thumbnail{.generation = 5, .thumbnail = samples::thumbnail()};
    expectError(passes, [&] { thumbnail.validate(); });
    auto changed = thumbnail;
    changed.thumbnail.windowIdentifier = 0;
    changed.thumbnail.data.resize(3'000'001);
    expectError(Code::invalidWindowIdentifier, [&] { changed.validate(); });
    changed.generation = 0;
    expectError(Code::invalidGeneration, [&] { changed.validate(); });
    changed = thumbnail;
    changed.thumbnail.pixelWidth = 4097;
    expectError(ValidationCode::invalidThumbnailDimensions, [&] { changed.validate(); });
}

PulledWindowDescriptor descriptorWith(auto change) {
    auto descriptor = samples::descriptor();
    change(descriptor);
    return descriptor;
}

// The cases show these limits. Display identifiers may be 1 to 256 bytes and titles up to 256
// bytes. Pixel sizes may be 1 to 32768. Frame edges must stay within ±32768, with positive width
// and height and no NaN. Input bounds and the close button must lie inside the frame. A limit of
// 256 drag regions is checked before their rectangles. Child frames may lie anywhere, but child
// identifiers must be nonzero, distinct from each other and distinct from the parent.
TEST(PulledWindowDescriptor, Rules) {
    using Rect = ClientAppSwitcherRect;
    const struct {
        const char* name;
        PulledWindowDescriptor descriptor;
        testing::ExpectedError expected;
    } cases[] = {
        {"sample", samples::descriptor(), passes},
        {"bare",
         PulledWindowDescriptor{.windowIdentifier = 1,
                                .applicationIdentifier = samples::applicationIdentifier,
                                .frame = {0, 0, 10, 10},
                                .pixelWidth = 1,
                                .pixelHeight = 1},
         passes},
        {"window 0", descriptorWith([](auto& d) { d.windowIdentifier = 0; }), Code::invalidWindowIdentifier},
        {"empty display", descriptorWith([](auto& d) { d.displayIdentifier = ""; }),
         wire(WireCode::peerIdentifierEmpty)},
        {"257-byte display", descriptorWith([](auto& d) { d.displayIdentifier = std::string(257, 'd'); }),
         wire(WireCode::peerIdentifierTooLong)},
        {"zero application", descriptorWith([](auto& d) { d.applicationIdentifier = UUID{}; }),
         Code::invalidState},
        {"256-byte title", descriptorWith([](auto& d) { d.title = std::string(256, 't'); }), passes},
        {"257-byte title", descriptorWith([](auto& d) { d.title = std::string(257, 't'); }),
         Code::invalidState},
        {"32768 pixels", descriptorWith([](auto& d) { d.pixelWidth = 32'768; }), passes},
        {"0 pixels", descriptorWith([](auto& d) { d.pixelWidth = 0; }), Code::invalidState},
        {"32769 pixels", descriptorWith([](auto& d) { d.pixelHeight = 32'769; }), Code::invalidState},
        {"frame at the far left", descriptorWith([](auto& d) {
             // The input bounds are cleared so they cannot fall outside the moved frame and fail
             // for a different reason.
             d.frame = {-32'768, 0, 32'768, 600}, d.inputBounds.reset();
         }),
         passes},
        {"frame beyond", descriptorWith([](auto& d) { d.frame.x = 32'768.5; }), Code::invalidGeometry},
        {"zero width", descriptorWith([](auto& d) { d.frame.width = 0; }), Code::invalidGeometry},
        {"negative height", descriptorWith([](auto& d) { d.frame.height = -1; }), Code::invalidGeometry},
        {"NaN", descriptorWith([](auto& d) { d.frame.y = std::nan(""); }), Code::invalidGeometry},
        {"input bounds of the whole frame", descriptorWith([](auto& d) {
             d.inputBounds = Rect{0, 0, 800, 600};
         }),
         passes},
        {"input bounds shifted right", descriptorWith([](auto& d) {
             // Bounds equal to the frame pass. Shifting them by 0.5 puts their right edge past the
             // frame.
             d.inputBounds = Rect{0.5, 0, 800, 600};
         }),
         Code::invalidGeometry},
        {"input bounds left of the frame", descriptorWith([](auto& d) {
             d.inputBounds = Rect{-1, 0, 10, 10};
         }),
         Code::invalidGeometry},
        {"close button outside", descriptorWith([](auto& d) {
             // 795 + 10 reaches 805, past the right edge of an 800-wide frame.
             d.chrome.closeButton = Rect{795, 0, 10, 10};
         }),
         Code::invalidGeometry},
        {"257 drag regions before any rectangle", descriptorWith([](auto& d) {
             d.chrome.titleBarDragRegions.assign(257, Rect{-5, 0, 0, 0});
         }),
         Code::collectionLimitExceeded},
        {"child far outside", descriptorWith([](auto& d) {
             d.childSurfaces[0].frame = {-30'000, 30'000, 5, 5};
         }),
         passes},
        {"child with the parent's identifier",
         descriptorWith([](auto& d) { d.childSurfaces[0].windowIdentifier = 9; }), Code::duplicateIdentifier},
        {"two children of one identifier",
         descriptorWith([](auto& d) { d.childSurfaces.push_back(d.childSurfaces[0]); }),
         Code::duplicateIdentifier},
        {"child 0", descriptorWith([](auto& d) { d.childSurfaces[0].windowIdentifier = 0; }),
         Code::invalidWindowIdentifier},
        {"child input outside its frame", descriptorWith([](auto& d) {
             d.childSurfaces[0].inputBounds = Rect{0, 0, 201, 100};
         }),
         Code::invalidGeometry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(c.expected, [&] { c.descriptor.validate(); });
    }
}

// A reserved generation is reported ahead of window 0 in the change. A change object with two case
// keys fails decoding. Chrome with 257 drag regions is already rejected at decode time as
// dataCorrupted.
TEST(PulledWindowState, GenerationThenChange) {
    using Change = PulledWindowState::Change;
    expectError(Code::invalidWindowIdentifier, [] { PulledWindowState{5, Change::remove(0)}.validate(); });
    expectError(passes, [] { PulledWindowState{5, Change::remove(4)}.validate(); });
    expectError(Code::invalidGeneration, [] {
        PulledWindowState{largestGeneration + 1, Change::remove(0)}.validate();
    });
    const PulledWindowState upsert{5, Change::upsert(samples::descriptor())};
    EXPECT_EQ(decodeJson<PulledWindowState>(encodeJson(upsert)), upsert);
    expectError(DecodingError::Code::typeMismatch, [] {
        decodeJson<PulledWindowState>(
            R"({"generation":5,"change":{"upsert":{"window":{}},"remove":{"windowIdentifier":4}}})");
    });
    std::string regions;
    for (int i = 0; i < 257; ++i) {
        regions += std::string(i ? "," : "") + R"({"x":0,"y":0,"width":1,"height":1})";
    }
    expectError(DecodingError::Code::dataCorrupted,
                [&] { decodeJson<PulledWindowChrome>(R"({"titleBarDragRegions":[)" + regions + "]}"); });
}

PulledWindowInput inputOf(InputEvent event) {
    auto input = samples::pulledWindowInput();
    input.event = std::move(event);
    return input;
}

// An empty identifier is reported ahead of window 0. Pointer coordinates must be finite and within
// ±32768 inclusive. A click count, when present, must be at least 1. Scroll deltas need only be
// finite, and magnification must be finite too. Key characters may be up to 65536 bytes. System
// actions are not accepted as window input. Modifiers may use only the low six bits, so 63 passes
// and 64 fails.
TEST(PulledWindowInput, Rules) {
    using Move = InputEvent::MouseMove;
    const double infinity = std::numeric_limits<double>::infinity();
    auto identified = [](std::string identifier, std::uint32_t window) {
        auto input = samples::pulledWindowInput();
        input.requestIdentifier = std::move(identifier);
        input.windowIdentifier = window;
        return input;
    };
    const struct {
        const char* name;
        PulledWindowInput input;
        testing::ExpectedError expected;
    } cases[] = {
        {"window 0 after the correlation", identified("in", 0), Code::invalidWindowIdentifier},
        {"empty identifier whatever the window", identified("", 0), wire(WireCode::requestIdentifierEmpty)},
        {"move at the corner", inputOf(Move{.x = 32'768, .y = -32'768}), passes},
        {"move beyond", inputOf(Move{.x = 32'768.001, .y = 0}), Code::invalidInput},
        {"move at infinity", inputOf(Move{.x = infinity, .y = 0}), Code::invalidInput},
        {"move at NaN", inputOf(Move{.x = 0, .y = std::nan("")}), Code::invalidInput},
        {"click count 0", inputOf(InputEvent::MouseButton{.clickCount = 0}), Code::invalidInput},
        {"click count 1", inputOf(InputEvent::MouseButton{.clickCount = 1}), passes},
        {"no click count", inputOf(InputEvent::MouseButton{}), passes},
        {"infinite scroll", inputOf(InputEvent::Scroll{.deltaY = infinity}), Code::invalidInput},
        {"huge finite scroll", inputOf(InputEvent::Scroll{.deltaX = 1e300, .deltaY = -1e300}), passes},
        {"infinite magnification", inputOf(InputEvent::Magnify{.magnificationDelta = infinity}),
         Code::invalidInput},
        {"key of 65536 bytes", inputOf(InputEvent::Key{.characters = std::string(65'536, 'k')}), passes},
        {"key of 65537 bytes", inputOf(InputEvent::Key{.characters = std::string(65'537, 'k')}),
         Code::invalidInput},
        {"key without characters", inputOf(InputEvent::Key{}), passes},
        {"system action", inputOf(InputEvent::SystemAction::mute), Code::invalidInput},
        {"modifiers 63", inputOf(Move{.modifiers = {63}}), passes},
        {"modifiers 64", inputOf(Move{.modifiers = {64}}), Code::invalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(c.expected, [&] { c.input.validate(); });
    }
}

// The windows mode is rejected while the host is locked, but display mode is allowed while the
// host sleeps. A focused window of 0 and a zero external application UUID both fail. A bare state
// with generation 1 is valid.
TEST(PulledWindowSessionState, Rules) {
    using Availability = PulledWindowSessionState::Availability;
    auto state = [](PulledWindowMode mode, Availability availability) {
        auto result = samples::sessionState();
        result.mode = mode;
        result.availability = availability;
        return result;
    };
    expectError(Code::invalidState,
                [&] { state(PulledWindowMode::windows, Availability::hostLocked).validate(); });
    expectError(passes, [&] { state(PulledWindowMode::display, Availability::hostSleeping).validate(); });
    expectError(passes, [&] { state(PulledWindowMode::windows, Availability::available).validate(); });
    auto noWindow = samples::sessionState();
    noWindow.focusedWindowIdentifier = 0;
    expectError(Code::invalidWindowIdentifier, [&] { noWindow.validate(); });
    auto zeroApplication = samples::sessionState();
    // The arrow dereferences the optional, so this relies on the sample having an external focused
    // application.
    zeroApplication.externalFocusedApplication->identifier = UUID{};
    expectError(Code::invalidState, [&] { zeroApplication.validate(); });
    auto bare = PulledWindowSessionState{.generation = 1};
    expectError(passes, [&] { bare.validate(); });
    // The absent optionals are left out of the encoding, while the default availability and mode
    // are written.
    EXPECT_EQ(encodeJson(bare), R"({"availability":"available","generation":1,"mode":"display"})");
}

}  // namespace
}  // namespace olvista
