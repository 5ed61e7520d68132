#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "olvista/core/Date.hpp"
#include "olvista/core/EncodingError.hpp"
#include "olvista/core/JsonReader.hpp"
#include "olvista/core/JsonTree.hpp"
#include "olvista/core/UUID.hpp"
#include "platform/crypto/SecureBytes.hpp"

namespace olvista {

class JsonObjectWriter;
class JsonArrayWriter;

// The place where one value is written. Writing checks what JSON cannot carry (non-finite doubles,
// text that is not UTF-8) and throws EncodingError naming the path; integers are kept exactly.
// Writers are views into their JsonWriter's document and must not outlive it. Appending to an array
// moves its elements, so an element's writer is done once the next element is appended.
class JsonValueWriter {
public:
    void writeNull();
    void writeBool(bool value);
    template <JsonInteger I>
    void writeInteger(I value) {
        if constexpr (std::is_signed_v<I>) {
            writeSigned(value);
        } else {
            writeUnsigned(value);
        }
    }
    void writeDouble(double value);
    void writeString(std::string_view value);
    // Padded standard Base64 text, built in a buffer that is wiped (byte strings are often secrets).
    void writeBytes(std::span<const std::uint8_t> value);
    // Upper-case hyphenated text.
    void writeUUID(const UUID& value);
    // Seconds since 2001-01-01 00:00:00 UTC as a number.
    void writeDate(const Date& value);

    JsonObjectWriter writeObject();
    JsonArrayWriter writeArray();
    // A one-member object named after the case; the returned writer takes the case's values (write
    // none for a case without values).
    JsonObjectWriter writeTaggedUnion(std::string_view caseName);

    // A value of any type with a JsonCoding.
    template <typename T>
    void write(const T& value) {
        JsonCoding<T>::write(*this, value);
    }

    std::string codingPath() const;

private:
    friend class JsonWriter;
    friend class JsonObjectWriter;
    friend class JsonArrayWriter;

    JsonValueWriter(JsonTree& json, const JsonTree& root) noexcept : json_(&json), root_(&root) {}

    void writeSigned(std::int64_t value);
    void writeUnsigned(std::uint64_t value);

    JsonTree* json_;
    const JsonTree* root_;  // for the coding path of a failure
};

// The members of an object being written. The text lists them sorted by key whatever the order of
// the calls.
class JsonObjectWriter {
public:
    // Writes the member; an absent optional is left out.
    template <typename T>
    void write(std::string_view key, const T& value) {
        member(key).write(value);
    }
    template <typename T>
    void write(std::string_view key, const std::optional<T>& value) {
        if (value) {
            member(key).write(*value);
        }
    }

    // The place of a member, for values written by hand.
    JsonValueWriter member(std::string_view key);

private:
    friend class JsonValueWriter;
    JsonObjectWriter(JsonTree& json, const JsonTree& root) noexcept : json_(&json), root_(&root) {}

    JsonTree* json_;
    const JsonTree* root_;  // for the coding path of a failure
};

// The elements of an array being written, in order.
class JsonArrayWriter {
public:
    template <typename T>
    void append(const T& value) {
        append().write(value);
    }
    JsonValueWriter append();

private:
    friend class JsonValueWriter;
    JsonArrayWriter(JsonTree& json, const JsonTree& root) noexcept : json_(&json), root_(&root) {}

    JsonTree* json_;
    const JsonTree* root_;  // for the coding path of a failure
};

// Builds one JSON document and gives its compact text (no blanks, members sorted by key, doubles in
// the shortest form that reads back the same, "/" not escaped).
class JsonWriter {
public:
    JsonWriter();
    JsonWriter(JsonWriter&&) noexcept;
    JsonWriter& operator=(JsonWriter&&) noexcept;
    ~JsonWriter();

    JsonValueWriter root() noexcept { return JsonValueWriter(*json_, *json_); }
    std::string text() const;
    // The same text for a document that carries a secret: it is built, and handed over, only in
    // buffers that wipe themselves, so no copy is left in freed memory.
    platform::SecureBytes secretText() const;

private:
    std::unique_ptr<JsonTree> json_;
};

}  // namespace olvista
