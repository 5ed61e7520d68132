#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrand {

// The first `count` characters as a person sees them (extended grapheme clusters), so that a cut
// never splits an accent from its letter or an emoji sequence. Text that is not UTF-8 is cut after
// its invalid bytes are replaced.
std::string firstUserVisibleCharacters(std::string_view text, std::size_t count);

}  // namespace kestrand
