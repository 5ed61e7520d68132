#pragma once

#include <string>
#include <string_view>

#include "olvista/core/JsonTree.hpp"

namespace olvista {

// The coding path of a value in a JSON document: member keys and array indices from the root, as in
// "data.windows[2].title" (empty for the root itself).
//
// Readers and writers keep no path while they descend; only a failure asks for one, so the path is
// found then by searching the document for the value. Failures are rare and documents bounded, so
// the search costs nothing that matters, and no view of a value can ever hold a stale path.
struct JsonCodingPath {
    static std::string locate(const JsonTree& root, const JsonTree& value);
    // The path of a member that is missing from `object`.
    static std::string locateMember(const JsonTree& root, const JsonTree& object, std::string_view key);
};

}  // namespace olvista
