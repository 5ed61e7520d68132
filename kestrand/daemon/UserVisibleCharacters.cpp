/*
 * Cuts UTF-8 text to its first `count` grapheme clusters using an ICU character break iterator for
 * the root locale, and returns the result as UTF-8.
 */
#include "kestrand/daemon/UserVisibleCharacters.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace kestrand {

std::string firstUserVisibleCharacters(std::string_view text, std::size_t count) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string result;
    // If no iterator can be made, the fallback keeps the first `count` UTF-16 code units instead,
    // which can split a cluster.
    if (U_FAILURE(status) || !characters) {
        unicode.tempSubString(0, static_cast<int32_t>(std::min<std::size_t>(count, unicode.length())))
            .toUTF8String(result);
        return result;
    }
    characters->setText(unicode);
    int32_t end = characters->first();
    // For example, with "e", a combining acute accent, then "x", and `count` 1, the first `next()`
    // lands after the accent, so `end` is 2 and the result is "é". A `count` of 0 leaves `end` at
    // 0 and returns an empty string. Shorter text stops at `DONE` with `end` at its last boundary.
    for (std::size_t taken = 0; taken < count; ++taken) {
        const int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) {
            break;
        }
        end = next;
    }
    unicode.tempSubString(0, end).toUTF8String(result);
    return result;
}

}  // namespace kestrand
