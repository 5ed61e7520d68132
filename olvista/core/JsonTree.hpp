#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace olvista {

// Hands out memory like std::allocator and wipes it before giving it back. JSON documents carry
// secrets (shared secrets and keys as Base64 text), and so do the parser's own buffers; with this
// allocator nothing of a document survives in freed memory.
template <class T>
struct JsonWipingAllocator {
    using value_type = T;

    JsonWipingAllocator() noexcept = default;
    template <class U>
    JsonWipingAllocator(const JsonWipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* pointer, std::size_t count) noexcept {
        ::explicit_bzero(pointer, count * sizeof(T));
        std::allocator<T>().deallocate(pointer, count);
    }

    template <class U>
    bool operator==(const JsonWipingAllocator<U>&) const noexcept {
        return true;
    }
};

using JsonString = std::basic_string<char, std::char_traits<char>, JsonWipingAllocator<char>>;

// The tree under the typed JSON layer (JsonReader, JsonWriter).
using JsonTree =
    nlohmann::basic_json<std::map, std::vector, JsonString, bool, std::int64_t, std::uint64_t, double,
                         JsonWipingAllocator, nlohmann::adl_serializer, std::vector<std::uint8_t>>;

}  // namespace olvista
