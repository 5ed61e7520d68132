#pragma once

#include <cstdio>
#include <cstdlib>

namespace olvista {

// Stops the program when a value the program chose itself (a configuration, a budget) breaks its
// invariant. Going on would turn a programming error into wrong behaviour on the wire; values
// from a peer never come here, they are refused with a named error instead.
inline void requirePrecondition(bool holds, const char* what) noexcept {
    if (!holds) {
        std::fprintf(stderr, "olvista: precondition failed: %s\n", what);
        std::abort();
    }
}

}  // namespace olvista
