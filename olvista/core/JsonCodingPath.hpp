#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace olvista {

// Where a value sits in a JSON document: the chain of member keys and array indices from the root,
// kept as links to the enclosing values on the caller's stack so that descending costs nothing. The
// text ("data.windows[2].title", empty at the root) is built only when an error reports it.
//
// A link must not outlive the value it points to; readers and writers hand out child values that are
// meant to be used at once, inside the parent's scope.
struct JsonCodingPath {
    static constexpr std::size_t noIndex = static_cast<std::size_t>(-1);

    const JsonCodingPath* parent = nullptr;
    std::string_view key;         // the member key, for a member of an object
    std::size_t index = noIndex;  // the position, for an element of an array

    JsonCodingPath member(std::string_view memberKey) const noexcept { return {this, memberKey, noIndex}; }
    JsonCodingPath element(std::size_t position) const noexcept { return {this, {}, position}; }

    std::string toString() const;
};

}  // namespace olvista
