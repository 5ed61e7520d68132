#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "olvista/core/JsonCoding.hpp"

namespace olvista {

// The wire names of an enumeration whose raw values are texts, one per case in case order.
// Specialise with `static constexpr std::array<std::string_view, N> names`.
template <typename E>
struct RawValueNames;

template <typename E>
concept NamedRawValueEnum = requires {
    RawValueNames<E>::names;
};

template <NamedRawValueEnum E>
constexpr std::string_view rawValue(E value) noexcept {
    return RawValueNames<E>::names[static_cast<std::size_t>(value)];
}

// The case whose raw value equals `text` exactly, or nothing.
template <NamedRawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) noexcept {
    const auto& names = RawValueNames<E>::names;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] == text) {
            return static_cast<E>(index);
        }
    }
    return std::nullopt;
}

template <NamedRawValueEnum E>
constexpr std::size_t caseCount() noexcept {
    return RawValueNames<E>::names.size();
}

// Every named enumeration is coded in JSON as its raw value text.
template <NamedRawValueEnum E>
struct JsonTextEnumeration<E> {
    static constexpr auto cases = [] {
        constexpr auto& names = RawValueNames<E>::names;
        std::array<std::pair<E, std::string_view>, names.size()> result{};
        for (std::size_t index = 0; index < names.size(); ++index) {
            result[index] = {static_cast<E>(index), names[index]};
        }
        return result;
    }();
};

}  // namespace olvista
