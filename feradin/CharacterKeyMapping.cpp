#include "feradin/CharacterKeyMapping.hpp"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include "feradin/KeyMapping.hpp"

namespace feradin {

namespace {

using Flags = olvista::InputEvent::ModifierFlags;

constexpr std::array<std::pair<char, std::uint16_t>, 48> fallbackTable{{
    {'a', 0},   {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},   {'z', 6},  {'x', 7},
    {'c', 8},   {'v', 9},  {'b', 11}, {'q', 12}, {'w', 13}, {'e', 14},  {'r', 15}, {'y', 16},
    {'t', 17},  {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'6', 22},  {'5', 23}, {'=', 24},
    {'9', 25},  {'7', 26}, {'-', 27}, {'8', 28}, {'0', 29}, {']', 30},  {'o', 31}, {'u', 32},
    {'[', 33},  {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41},
    {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47},  {'`', 50}, {' ', 49},
}};

std::u16string toUtf16(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    std::u16string out(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    return U_SUCCESS(status) ? out : std::u16string{};
}

std::string toUtf8(std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    std::string out(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    return U_SUCCESS(status) ? out : std::string{};
}

}  // namespace

bool CharacterKeyMapping::isPlainText(Flags modifiers) noexcept {
    constexpr std::uint32_t commandLike = Flags::control | Flags::option | Flags::command | Flags::function;
    return (modifiers.rawValue & commandLike) == 0;
}

std::vector<std::string> CharacterKeyMapping::characters(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty())
        return out;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status))
        ubrk_setUText(breaks, utext, &status);
    if (U_FAILURE(status)) {
        ubrk_close(breaks);
        utext_close(utext);
        // Without the break iterator the whole text stays one piece rather than being lost.
        out.emplace_back(text);
        return out;
    }
    // On a UTF-8 UText the iterator's offsets are byte offsets.
    int32_t start = ubrk_first(breaks);
    for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks)) {
        out.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    ubrk_close(breaks);
    utext_close(utext);
    return out;
}

std::vector<CharacterKeyMapping::Key> CharacterKeyMapping::expandedKeys(const Key& key,
                                                                        const LayoutMap& layout) {
    if (key.keyCode == 0 && key.characters && isPlainText(key.modifiers)) {
        std::vector<Key> out;
        if (!key.pressed)
            return out;
        for (const auto& character : characters(*key.characters)) {
            const auto pair = keyEvents(key, character, layout);
            out.insert(out.end(), pair.begin(), pair.end());
        }
        return out;
    }
    return {key};
}

std::array<CharacterKeyMapping::Key, 2> CharacterKeyMapping::keyEvents(const Key& textKey,
                                                                       const std::string& character,
                                                                       const LayoutMap& layout) {
    const auto found = layout.find(character);
    Flags modifiers{textKey.modifiers.rawValue & ~Flags::capsLock};
    std::uint16_t code = 0;
    if (found != layout.end()) {
        modifiers.rawValue |= found->second.modifiers.rawValue;
        code = found->second.hidUsage;
    }
    return {Key{code, true, modifiers, character}, Key{code, false, modifiers, character}};
}

CharacterKeyMapping::LayoutMap CharacterKeyMapping::layoutMap(const platform::KeyboardLayout& layout) {
    LayoutMap map;
    for (const auto& [level, modifiers] : modifierStates) {
        for (std::uint16_t usage = 4; usage <= 56; ++usage) {
            const auto virtualKeyCode = KeyMapping::hidToVirtualKeyCode(usage);
            if (!virtualKeyCode)
                continue;
            const auto text = layout.translate(*virtualKeyCode, level);
            if (!text || text->empty())
                continue;
            const auto pieces = characters(*text);
            if (pieces.size() != 1 || containsControlCharacter(*text))
                continue;
            map.try_emplace(*text, TextKey{usage, Flags{modifiers}});
        }
    }
    return map;
}

std::optional<std::uint16_t> CharacterKeyMapping::fallbackVirtualKeyCode(std::string_view character) {
    const std::u16string units = toUtf16(character);
    if (units.empty())
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::u16string lower(units.size() * 3 + 4, u'\0');
    const int32_t length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), units.data(),
                                        static_cast<int32_t>(units.size()), "", &status);
    if (U_FAILURE(status))
        return std::nullopt;
    lower.resize(static_cast<std::size_t>(length));
    const std::string lowered = toUtf8(lower);
    if (lowered.size() != 1 || characters(lowered).size() != 1)
        return std::nullopt;
    for (const auto& [c, code] : fallbackTable) {
        if (c == lowered[0])
            return code;
    }
    return std::nullopt;
}

bool CharacterKeyMapping::containsControlCharacter(std::string_view text) noexcept {
    // Control scalars are all single bytes in UTF-8, and no multi-byte sequence contains such a byte.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

}  // namespace feradin
