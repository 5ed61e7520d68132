#include <gtest/gtest.h>

#include "feradin/KeyMapping.hpp"

namespace feradin {
namespace {

using Flags = olvista::InputEvent::ModifierFlags;
using Type = platform::SyntheticEvent::Type;

TEST(KeyMappingTest, HidUsagesMapToVirtualKeyCodes) {
    const struct {
        std::uint16_t hid;
        std::optional<std::uint16_t> vk;
    } cases[] = {
        {4, 0},
        {29, 6},
        {30, 18},
        {39, 29},
        {40, 36},
        {44, 49},
        {49, 42},
        {51, 41},
        {56, 44},
        {57, 57},
        {58, 122},
        {69, 111},
        {74, 115},
        {78, 121},
        {79, 124},
        {82, 126},
        {101, 63},
        {224, 59},
        {227, 55},
        {231, 54},
        {0, std::nullopt},
        {50, std::nullopt},
        {70, std::nullopt},
        {73, std::nullopt},
        {83, std::nullopt},
        {99, std::nullopt},
        {104, std::nullopt},
        {232, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyMapping::hidToVirtualKeyCode(c.hid), c.vk) << c.hid;

    int mapped = 0;
    for (std::uint32_t hid = 0; hid <= 0xFFFF; ++hid) {
        if (KeyMapping::hidToVirtualKeyCode(static_cast<std::uint16_t>(hid)))
            ++mapped;
    }
    EXPECT_EQ(mapped, 83);
}

TEST(KeyMappingTest, KeyboardEventFlagsCarryDeviceAndFunctionBits) {
    const struct {
        const char* name;
        std::uint16_t vk;
        bool keyDown;
        std::uint32_t modifiers;
        std::set<std::uint16_t> held;
        std::uint64_t flags;
        Type type;
    } cases[] = {
        {"right shift held", 60, true, Flags::shift, {60}, 0x20000 | 0x100 | 0x4, Type::flagsChanged},
        {"letter a with shift infers left shift",
         0,
         true,
         Flags::shift,
         {},
         0x20000 | 0x100 | 0x2,
         Type::keyDown},
        {"right command down uses its own bit",
         54,
         true,
         Flags::command,
         {},
         0x100000 | 0x100 | 0x10,
         Type::flagsChanged},
        {"right command up falls back to left bit",
         54,
         false,
         Flags::command,
         {},
         0x100000 | 0x100 | 0x8,
         Type::flagsChanged},
        {"both shifts held", 0, true, Flags::shift, {56, 60}, 0x20000 | 0x100 | 0x2 | 0x4, Type::keyDown},
        {"held key without its modifier gives no bit", 0, true, 0, {56}, 0x100, Type::keyDown},
        {"up arrow", 126, true, 0, {}, 0xA00000 | 0x100, Type::keyDown},
        {"F1", 122, false, 0, {}, 0x800000 | 0x100, Type::keyUp},
        {"F13 code gets nothing extra", 105, true, 0, {}, 0x100, Type::keyDown},
        {"caps lock flag has no device bit", 0, true, Flags::capsLock, {}, 0x10000 | 0x100, Type::keyDown},
        {"function key without function", 63, true, 0, {}, 0x100, Type::flagsChanged},
        {"function key with function", 63, true, Flags::function, {}, 0x800000 | 0x100, Type::flagsChanged},
        {"caps lock key", 57, true, Flags::capsLock, {}, 0x10000 | 0x100, Type::flagsChanged},
        {"option and control",
         0,
         true,
         Flags::option | Flags::control,
         {},
         0x80000 | 0x40000 | 0x100 | 0x20 | 0x1,
         Type::keyDown},
    };
    for (const auto& c : cases) {
        const auto event =
            KeyMapping::makeKeyboardEvent(c.vk, c.keyDown, Flags{c.modifiers}, std::nullopt, c.held);
        EXPECT_EQ(event.flags, c.flags) << c.name;
        EXPECT_EQ(event.type, c.type) << c.name;
        EXPECT_EQ(event.virtualKeyCode, c.vk) << c.name;
        EXPECT_EQ(event.keyDown, c.keyDown) << c.name;
        EXPECT_TRUE(event.unicodeString.empty()) << c.name;
    }
}

TEST(KeyMappingTest, TextBecomesUtf16CodeUnits) {
    const auto event =
        KeyMapping::makeKeyboardEvent(0, true, {}, std::string("a\xC3\xA9\xF0\x9F\x98\x80"), {});
    EXPECT_EQ(event.unicodeString, std::u16string(u"a\u00E9\U0001F600"));
    EXPECT_EQ(event.unicodeString.size(), 4u);
    EXPECT_EQ(utf16Units("\xFF"
                         "b"),
              std::u16string(u"\uFFFDb"));
}

TEST(KeyMappingTest, InferredModifierKeyCodes) {
    const struct {
        const char* name;
        std::uint64_t flags;
        std::optional<std::uint16_t> pressed;
        std::set<std::uint16_t> held;
        std::set<std::uint16_t> result;
    } cases[] = {
        {"nothing", 0x100, std::nullopt, {}, {}},
        {"device bit present", 0x20000 | 0x4, std::nullopt, {}, {60}},
        {"left inferred", 0x20000, std::nullopt, {}, {56}},
        {"pressed right key", 0x20000, 60, {}, {60}},
        {"held right key", 0x20000, std::nullopt, {60}, {60}},
        {"pressed one of two held is dropped", 0x20000, 60, {56, 60}, {56}},
        {"pressed the only held stays", 0x20000, 60, {60}, {60}},
        {"two modifiers", 0x40000 | 0x100000, std::nullopt, {}, {59, 55}},
        {"device bit without generic bit ignored", 0x2, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyMapping::inferredModifierKeyCodes(c.flags, c.pressed, c.held), c.result) << c.name;
    }
}

}  // namespace
}  // namespace feradin
