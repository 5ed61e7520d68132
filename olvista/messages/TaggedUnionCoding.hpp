#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "olvista/core/JsonCoding.hpp"

namespace olvista {

// The case of an enumeration whose cases carry values, written as a one-member object named after
// the case. Members whose keys name no case are ignored; anything but exactly one case member is a
// type mismatch, "Invalid number of keys found, expected one.". The case's value must be an object.
struct TaggedCase {
    std::size_t index;
    JsonObjectReader values;
};

TaggedCase readTaggedCase(const JsonValue& in, std::span<const std::string_view> caseNames);

}  // namespace olvista
